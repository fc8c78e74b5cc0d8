#include "tools/kzsetup/sign.h"

#include <algorithm>
#include <cstring>

#include "package/pe_layout.h"
#include "platform/host/path_syntax.h"
#include "platform/host/staging.h"
#include "tools/kzsetup/input_files.h"
#include "tools/kzsetup/report.h"
#include "tools/kzsetup/setup_file_checks.h"
#include "tools/kzsetup/setup_file_judgement.h"

namespace kzsetup {

namespace host = platform::host;

namespace {

constexpr char kIn[] = "{}";
constexpr char kOut[] = "{out}";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// What a shell (sh or cmd) would take for an operator outside quotes.
bool IsOperatorCharacter(char c) { return c == ';' || c == '&' || c == '|' || c == '<' || c == '>'; }

bool Holds(const std::string& word, const char* placeholder) {
  return word.find(placeholder) != std::string::npos;
}

// The last level of a name or path: what the staging copy is called, so
// that a command that looks at the file name sees the entry's own.
std::string LastLevel(const std::string& path) {
  std::size_t start = path.size();
  while (start > 0 && !platform::host::IsPathSeparator(path[start - 1])) --start;
  std::string level = path.substr(start);
  if (level.empty() || level == "." || level == ".." || platform::host::IsRootedPath(level)) {
    level = "file";
  }
  return level;
}

// Reads the start of an input: enough for IsPeImage.
bool IsPeInput(const std::string& file, const host::Input& input) {
  const std::uint64_t size_bytes = input.identity.size_bytes;
  std::uint8_t head[64];
  if (size_bytes < sizeof head) return false;
  std::size_t got = 0;
  platform::OsError error = 0;
  if (!host::ReadAt(input.handle.Get(), head, sizeof head, 0, &got, &error)) {
    Fail(file, CannotRead(error));
  }
  if (got != sizeof head) Fail(file, "changed while being read");
  std::uint32_t pe = 0;
  if (!package::ReadMzHeader(package::ByteSpan{head, sizeof head}, &pe)) return false;
  const std::uint64_t needed = std::uint64_t{pe} + 4;
  if (needed > size_bytes) return false;
  std::vector<std::uint8_t> start(static_cast<std::size_t>(needed));
  if (!host::ReadAt(input.handle.Get(), start.data(), start.size(), 0, &got, &error)) {
    Fail(file, CannotRead(error));
  }
  if (got != start.size()) Fail(file, "changed while being read");
  return package::IsPeImage(package::ByteSpan{start.data(), static_cast<std::uint32_t>(start.size())});
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Runs the command on the staged file and opens what it left as signed.
// subject names the file in messages.
host::Input RunOn(const SignCommand& command, const host::StagingDirectory& staging,
                   const std::string& directory, const std::string& name,
                   const std::string& subject) {
  const std::string separator(1, host::kNativeSeparator);
  const std::string in = staging.path() + separator + directory + separator + name;
  const std::string out_directory = directory + ".out";
  const std::string out = staging.path() + separator + out_directory + separator + name;
  const host::CommandResult result =
      host::RunCommand(SignCommandWords(command, in, out), command.timeout_ms);
  if (!result.started) {
    Fail(subject, "the sign command " + Quoted(command.words[0]) +
                      " cannot be run: " + platform::host::ErrorText(result.error));
  }
  if (result.timed_out) {
    Fail(subject, "the sign command did not end within " + std::to_string(command.timeout_ms / 1000) +
                      " seconds (--sign-timeout): it was killed, nothing written");
  }
  if (!result.exited) {
    Fail(subject, "the sign command was ended by signal " + std::to_string(result.signal_number) +
                      ": nothing written");
  }
  if (result.exit_status != 0) {
    Fail(subject, "the sign command exited with status " + std::to_string(result.exit_status) +
                      ": nothing written");
  }
  host::Input signed_file =
      command.names_out ? staging.Open(out_directory, name) : staging.Open(directory, name);
  const std::string where = command.names_out ? "{out}" : "{}";
  if (signed_file.kind == host::InputKind::kError && host::IsMissing(signed_file.error)) {
    Fail(subject, "the sign command left no file at " + where);
  }
  const std::string refusal = InputRefusal(signed_file, "");
  if (!refusal.empty()) Fail(subject, "what the sign command left at " + where + " " + refusal);
  if (!IsPeInput(subject, signed_file)) {
    Fail(subject, "what the sign command left at " + where + " is not a PE image");
  }
  return signed_file;
}

// output names the setup file in the message an interruption leaves.
void CreateStaging(host::StagingDirectory* staging, const std::string& subject,
                   const std::string& output) {
  platform::OsError error = 0;
  if (!staging->Create("kzsetup: " + output + ": interrupted: nothing written\n", &error)) {
    Fail(subject, "cannot make a staging directory: " + platform::host::ErrorText(error));
  }
}

void MakeStagingDirectories(host::StagingDirectory* staging, const std::string& directory,
                            const std::string& subject) {
  platform::OsError error = 0;
  if (!staging->MakeDirectory(directory, &error) ||
      !staging->MakeDirectory(directory + ".out", &error)) {
    Fail(subject, "cannot make a staging directory: " + platform::host::ErrorText(error));
  }
}

// The identity a staged file has once the staging tree is gone: unlinking
// moves its change time, and the reads that follow compare against it.
void RefreshIdentity(const std::string& subject, host::Input* input) {
  if (!host::IdentityOf(input->handle.Get(), &input->identity)) {
    Fail(subject, "changed while being read");
  }
}

// Copies the whole of an open input into a new staging file, in parts, and
// checks it against the input's identity afterwards like every read of an
// input.
void StageCopy(host::StagingDirectory* staging, const std::string& directory, const std::string& name,
               const std::string& file, const host::Input& input, const std::string& subject) {
  platform::ScopedFile copy;
  platform::OsError error = 0;
  if (!staging->WriteNewFile(directory, name, nullptr, 0, &copy, &error)) {
    Fail(subject, "cannot stage a copy to sign: " + platform::host::ErrorText(error));
  }
  std::vector<std::uint8_t> buffer(1 << 20);
  const std::uint64_t size_bytes = input.identity.size_bytes;
  for (std::uint64_t done = 0; done < size_bytes;) {
    const std::uint64_t left = size_bytes - done;
    const std::size_t want = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
    ReadInputAt(file, input, buffer.data(), want, done);
    if (!staging->Append(copy, buffer.data(), want, &error)) {
      Fail(subject, "cannot stage a copy to sign: " + platform::host::ErrorText(error));
    }
    done += want;
  }
  CheckUnchanged(file, input);
}

// What a file holds besides what signing writes: its bytes up to the
// certificate table when the table ends the file (all of them otherwise),
// with CheckSum and the security directory entry to be left out.
struct SignedView {
  std::uint64_t content_bytes = 0;
  std::uint64_t skipped[2] = {0, 0};  // the offsets of CheckSum and the security entry
  std::uint64_t skipped_bytes[2] = {0, 0};
};

SignedView ViewOf(const std::string& file, const host::Input& input) {
  SignedView view;
  view.content_bytes = input.identity.size_bytes;
  // The headers are at the start; 64 KiB hold those of every image that
  // signing tools write.
  const std::uint64_t head_bytes = std::min<std::uint64_t>(view.content_bytes, 64 * 1024);
  std::vector<std::uint8_t> head(static_cast<std::size_t>(head_bytes));
  ReadInputAt(file, input, head.data(), head.size(), 0);
  package::SigningFields fields;
  if (!package::ReadSigningFields(package::ByteSpan{head.data(), static_cast<std::uint32_t>(head.size())},
                                  &fields)) {
    return view;
  }
  view.skipped[0] = fields.check_sum_offset;
  view.skipped_bytes[0] = 4;
  view.skipped[1] = fields.table.entry_offset;
  view.skipped_bytes[1] = package::kDataDirectoryEntrySize;
  const std::uint64_t table_end = std::uint64_t{fields.table.offset} + fields.table.size_bytes;
  if (fields.table.present() && table_end == view.content_bytes) view.content_bytes = fields.table.offset;
  return view;
}

bool Skipped(const SignedView& view, std::uint64_t at) {
  for (int k = 0; k < 2; ++k) {
    if (at >= view.skipped[k] && at - view.skipped[k] < view.skipped_bytes[k]) return true;
  }
  return false;
}

// Fails unless after is before signed: the same bytes once what signing
// writes is left out of both (sign.h), and behind before's content only
// the zero bytes that align the certificate table. where names after in
// messages ("{out}" or "{}").
void CheckSignedCopy(const std::string& subject, const std::string& file, const host::Input& before,
                     const host::Input& after, const std::string& where) {
  const SignedView old_view = ViewOf(file, before);
  const SignedView new_view = ViewOf(subject, after);
  const std::string left = "what the sign command left at " + where + " ";
  if (new_view.content_bytes < old_view.content_bytes) {
    Fail(subject, left + "is shorter than the file it was given (" +
                      std::to_string(new_view.content_bytes) + " bytes besides its certificate table, not " +
                      std::to_string(old_view.content_bytes) + "): not that file signed");
  }
  std::vector<std::uint8_t> a(1 << 20);
  std::vector<std::uint8_t> b(1 << 20);
  for (std::uint64_t done = 0; done < new_view.content_bytes;) {
    const std::uint64_t want64 = std::min<std::uint64_t>(a.size(), new_view.content_bytes - done);
    const auto want = static_cast<std::size_t>(want64);
    ReadInputAt(subject, after, b.data(), want, done);
    const std::size_t old_part = done >= old_view.content_bytes
                                     ? 0
                                     : static_cast<std::size_t>(
                                           std::min<std::uint64_t>(want, old_view.content_bytes - done));
    if (old_part != 0) ReadInputAt(file, before, a.data(), old_part, done);
    for (std::size_t k = 0; k < want; ++k) {
      const std::uint64_t at = done + k;
      if (k >= old_part) {
        if (b[k] != 0 || at - old_view.content_bytes >= package::kCertificateTableAlignment) {
          Fail(subject, left + "has bytes behind those of the file it was given that are not its "
                               "certificate table (from byte " +
                            std::to_string(old_view.content_bytes) + "): not that file signed");
        }
        continue;
      }
      if (a[k] != b[k] && !Skipped(old_view, at) && !Skipped(new_view, at)) {
        Fail(subject, left + "differs from the file it was given at byte " + std::to_string(at) +
                          ", outside what signing writes: not that file signed");
      }
    }
    done += want;
  }
  CheckUnchanged(file, before);
  CheckUnchanged(subject, after);
}

}  // namespace

namespace {

// One word as it is being read: its text, and whether an operator
// character stood in it outside quotes.
struct WordBeingRead {
  std::string text;
  bool started = false;
  char bare_operator = 0;
  void Add(char c, bool quoted) {
    text += c;
    started = true;
    if (!quoted && bare_operator == 0 && IsOperatorCharacter(c)) bare_operator = c;
  }
};

// Splits as a POSIX shell splits a simple command (sign.h).
bool SplitAsShell(const std::string& text, std::vector<WordBeingRead>* words, std::string* reason) {
  WordBeingRead word;
  auto end_word = [&] {
    if (word.started) words->push_back(word);
    word = WordBeingRead();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsBlank(c)) {
      end_word();
    } else if (c == '\'') {
      const std::size_t close = text.find('\'', i + 1);
      if (close == std::string::npos) {
        *reason = "a ' is not closed";
        return false;
      }
      for (std::size_t k = i + 1; k < close; ++k) word.Add(text[k], true);
      word.started = true;
      i = close;
    } else if (c == '"') {
      word.started = true;
      std::size_t k = i + 1;
      for (; k < text.size() && text[k] != '"'; ++k) {
        if (text[k] == '\\' && k + 1 < text.size() && (text[k + 1] == '"' || text[k + 1] == '\\')) {
          ++k;
        }
        word.Add(text[k], true);
      }
      if (k >= text.size()) {
        *reason = "a \" is not closed";
        return false;
      }
      i = k;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) {
        *reason = "a backslash ends the command";
        return false;
      }
      word.Add(text[++i], true);
    } else {
      word.Add(c, false);
    }
  }
  end_word();
  return true;
}

// What separates words for CommandLineToArgvW: a space or a tab.
bool IsArgvBlank(char c) { return c == ' ' || c == '\t'; }

// The program, the first word from *i: quotes delimit it, backslashes are
// themselves.
bool ReadProgramWord(const std::string& text, std::size_t* i, WordBeingRead* program,
                     std::string* reason) {
  if (text[*i] != '"') {
    for (; *i < text.size() && !IsArgvBlank(text[*i]); ++*i) program->Add(text[*i], false);
    return true;
  }
  const std::size_t close = text.find('"', *i + 1);
  if (close == std::string::npos) {
    *reason = "a \" is not closed";
    return false;
  }
  for (std::size_t k = *i + 1; k < close; ++k) program->Add(text[k], true);
  program->started = true;
  *i = close + 1;
  return true;
}

// A run of backslashes from *i: before a quote, each pair is one backslash
// and an odd one makes the quote a character; elsewhere each is itself.
void ReadBackslashes(const std::string& text, std::size_t* i, bool in_quotes, WordBeingRead* word) {
  std::size_t backslashes = 0;
  while (*i < text.size() && text[*i] == '\\') {
    ++backslashes;
    ++*i;
  }
  if (*i < text.size() && text[*i] == '"') {
    for (std::size_t k = 0; k < backslashes / 2; ++k) word->Add('\\', in_quotes);
    if (backslashes % 2 == 1) {
      word->Add('"', true);
      ++*i;
    }
  } else {
    for (std::size_t k = 0; k < backslashes; ++k) word->Add('\\', in_quotes);
  }
}

// A quote at *i: it opens or closes a quoted part; two in a row inside
// quotes are one quote character, and close them.
void ReadQuote(const std::string& text, std::size_t* i, bool* in_quotes, WordBeingRead* word) {
  word->started = true;
  if (*in_quotes && *i + 1 < text.size() && text[*i + 1] == '"') {
    word->Add('"', true);
    *i += 2;
    *in_quotes = false;
  } else {
    *in_quotes = !*in_quotes;
    ++*i;
  }
}

// Splits by CommandLineToArgvW's rules (sign.h).
bool SplitAsCommandLineToArgvW(const std::string& text, std::vector<WordBeingRead>* words,
                               std::string* reason) {
  std::size_t i = 0;
  while (i < text.size() && IsArgvBlank(text[i])) ++i;
  if (i == text.size()) return true;
  WordBeingRead program;
  if (!ReadProgramWord(text, &i, &program, reason)) return false;
  words->push_back(program);
  WordBeingRead word;
  bool in_quotes = false;
  while (i < text.size()) {
    const char c = text[i];
    if (!in_quotes && IsArgvBlank(c)) {
      if (word.started) words->push_back(word);
      word = WordBeingRead();
      ++i;
    } else if (c == '\\') {
      ReadBackslashes(text, &i, in_quotes, &word);
    } else if (c == '"') {
      ReadQuote(text, &i, &in_quotes, &word);
    } else {
      word.Add(c, in_quotes);
      ++i;
    }
  }
  if (in_quotes) {
    *reason = "a \" is not closed";
    return false;
  }
  if (word.started) words->push_back(word);
  return true;
}

}  // namespace

bool ParseSignCommand(const std::string& text, host::CommandLineRules rules, SignCommand* command,
                      std::string* reason) {
  std::vector<WordBeingRead> read;
  const bool split = rules == host::CommandLineRules::kCommandLineToArgvW
                         ? SplitAsCommandLineToArgvW(text, &read, reason)
                         : SplitAsShell(text, &read, reason);
  if (!split) return false;
  if (read.empty()) {
    *reason = "the command is empty";
    return false;
  }
  SignCommand parsed;
  parsed.timeout_ms = command->timeout_ms;
  bool names_in = false;
  for (const WordBeingRead& word : read) {
    if (word.bare_operator != 0) {
      *reason = "\"" + word.text + "\" holds " + std::string(1, word.bare_operator) +
                " outside quotes, a shell operator, but the command runs without a shell (quote "
                "it to pass it as part of an argument, or name a shell: sh -c 'SCRIPT' sh {})";
      return false;
    }
    names_in = names_in || Holds(word.text, kIn);
    if (Holds(word.text, kOut)) parsed.names_out = true;
    parsed.words.push_back(word.text);
  }
  if (!names_in) {
    *reason = "the command must name the file to sign as {}";
    return false;
  }
  *command = std::move(parsed);
  return true;
}

std::vector<std::string> SignCommandWords(const SignCommand& command, const std::string& in,
                                          const std::string& out) {
  std::vector<std::string> words;
  for (const std::string& w : command.words) {
    std::string result;
    for (std::size_t i = 0; i < w.size();) {
      if (w.compare(i, sizeof kIn - 1, kIn) == 0) {
        result += in;
        i += sizeof kIn - 1;
      } else if (w.compare(i, sizeof kOut - 1, kOut) == 0) {
        result += out;
        i += sizeof kOut - 1;
      } else {
        result += w[i++];
      }
    }
    words.push_back(result);
  }
  return words;
}

std::size_t SignPeEntries(const SignCommand& command, const std::vector<EntryToSign>& entries,
                          const std::string& output) {
  std::size_t signed_count = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const EntryToSign& entry = entries[i];
    const host::Input input = entry.open();
    if (!IsPeInput(entry.file, input)) continue;
    // A staging directory for this command alone, gone before the next
    // one runs.
    host::StagingDirectory staging;
    CreateStaging(&staging, entry.file, output);
    const std::string directory = "entry" + std::to_string(i + 1);
    const std::string name = LastLevel(entry.name);
    MakeStagingDirectories(&staging, directory, entry.file);
    StageCopy(&staging, directory, name, entry.file, input, entry.file);
    host::Input signed_copy = RunOn(command, staging, directory, name, entry.file);
    staging.Remove();
    RefreshIdentity(entry.file, &signed_copy);
    CheckSignedCopy(entry.file, entry.file, input, signed_copy, command.names_out ? "{out}" : "{}");
    *entry.signed_copy = std::move(signed_copy);
    ++signed_count;
  }
  return signed_count;
}

SetupFileSigner::SetupFileSigner(const SignCommand& command, const std::string& output)
    : command_(command), output_(output), name_(LastLevel(output)) {
  CreateStaging(&staging_, output_, output_);
  MakeStagingDirectories(&staging_, "setup", output_);
  staged_path_ = staging_.path() + host::kNativeSeparator + "setup" + host::kNativeSeparator + name_;
}

void SetupFileSigner::Sign(SetupFile* signed_file) {
  // The file as pack wrote it, kept open and out of the command's reach:
  // what the signed file is compared with.
  host::Input written = staging_.Open("setup", name_);
  const std::string refusal = InputRefusal(written, "");
  if (!refusal.empty()) Fail(output_, "the staged setup file " + refusal);
  staging_.Remove();
  RefreshIdentity(output_, &written);

  host::StagingDirectory staging;
  CreateStaging(&staging, output_, output_);
  MakeStagingDirectories(&staging, "setup", output_);
  StageCopy(&staging, "setup", name_, output_, written, output_);
  host::Input signed_setup = RunOn(command_, staging, "setup", name_, output_);
  staging.Remove();
  RefreshIdentity(output_, &signed_setup);

  // Located and tested as test does, then held to the file pack wrote.
  std::string reason;
  if (!signed_file->Open(std::move(signed_setup), output_, &reason)) Fail(output_, "signed: " + reason);
  if (!signed_file->layout().package_found) {
    Fail(output_, "signed, the setup file holds no package: " + signed_file->layout().no_package_reason);
  }
  // Each problem is reported as it is found; nothing else is told. The
  // signatures themselves are left to test, which verifies them against
  // --trust's roots; here the bytes around them are held to the file pack
  // wrote.
  class SignedProblems final : public TestListener {
   public:
    explicit SignedProblems(const std::string& path) : path_(path) {}
    void Problem(const std::string& line) override { Report(path_, "signed: " + line); }

   private:
    const std::string& path_;
  };
  SignedProblems problems(output_);
  if (JudgeSetupFile(signed_file, nullptr, false, &problems).problems != 0) throw Failure{};
  CheckSignedCopy(output_, output_, written, signed_file->input(), command_.names_out ? "{out}" : "{}");
  RequireUnchanged(output_, *signed_file);
}

}  // namespace kzsetup
