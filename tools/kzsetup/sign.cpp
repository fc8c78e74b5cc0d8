#include "tools/kzsetup/sign.h"

#include <cstring>

#include "package/pe_layout.h"
#include "platform/host/staging.h"
#include "tools/kzsetup/files.h"
#include "tools/kzsetup/report.h"

namespace kzsetup {

namespace host = platform::host;

namespace {

constexpr char kIn[] = "{}";
constexpr char kOut[] = "{out}";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

bool IsOperator(const std::string& word) {
  static const char* const kOperators[] = {";", "&", "&&", "|", "||", "<", ">", ">>"};
  for (const char* op : kOperators) {
    if (word == op) return true;
  }
  return false;
}

bool Holds(const std::string& word, const char* placeholder) {
  return word.find(placeholder) != std::string::npos;
}

// The last level of a name or path: what the staging copy is called, so
// that a command that looks at the file name sees the entry's own.
std::string LastLevel(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  std::string level = slash == std::string::npos ? path : path.substr(slash + 1);
  if (level.empty() || level == "." || level == "..") level = "file";
  return level;
}

// Reads the start of an input: enough for IsPeImage.
bool IsPeInput(const std::string& file, const host::Input& input) {
  const std::uint64_t size_bytes = input.identity.size_bytes;
  std::uint8_t head[64];
  if (size_bytes < sizeof head) return false;
  std::size_t got = 0;
  int error = 0;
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
  const std::string in = staging.path() + "/" + directory + "/" + name;
  const std::string out_directory = directory + ".out";
  const std::string out = staging.path() + "/" + out_directory + "/" + name;
  const host::CommandResult result = host::RunCommand(SignCommandWords(command, in, out));
  if (!result.started) {
    Fail(subject, "the sign command " + Quoted(command.words[0]) +
                      " cannot be run: " + platform::host::ErrorText(result.error));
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
  int error = 0;
  if (!staging->Create("kzsetup: " + output + ": interrupted: nothing written\n", &error)) {
    Fail(subject, "cannot make a staging directory: " + platform::host::ErrorText(error));
  }
}

void MakeStagingDirectories(host::StagingDirectory* staging, const std::string& directory,
                            const std::string& subject) {
  int error = 0;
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

}  // namespace

bool ParseSignCommand(const std::string& text, SignCommand* command, std::string* reason) {
  SignCommand parsed;
  std::string word;
  bool in_word = false;
  bool quoted = false;  // some part of the word was quoted or escaped
  auto end_word = [&]() -> bool {
    if (!in_word) return true;
    if (!quoted && IsOperator(word)) {
      *reason = "\"" + word +
                "\" would be a shell operator, but the command runs without a shell (quote it to "
                "pass it as an argument, or name a shell: sh -c 'SCRIPT' sh {})";
      return false;
    }
    if (Holds(word, kOut)) parsed.names_out = true;
    parsed.words.push_back(word);
    word.clear();
    in_word = false;
    quoted = false;
    return true;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsBlank(c)) {
      if (!end_word()) return false;
    } else if (c == '\'') {
      const std::size_t close = text.find('\'', i + 1);
      if (close == std::string::npos) {
        *reason = "a ' is not closed";
        return false;
      }
      word.append(text, i + 1, close - i - 1);
      in_word = quoted = true;
      i = close;
    } else if (c == '"') {
      in_word = quoted = true;
      std::size_t k = i + 1;
      for (; k < text.size() && text[k] != '"'; ++k) {
        if (text[k] == '\\' && k + 1 < text.size() && (text[k + 1] == '"' || text[k + 1] == '\\')) {
          ++k;
        }
        word += text[k];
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
      word += text[++i];
      in_word = quoted = true;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (!end_word()) return false;
  if (parsed.words.empty()) {
    *reason = "the command is empty";
    return false;
  }
  bool names_in = false;
  for (const std::string& w : parsed.words) names_in = names_in || Holds(w, kIn);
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
  host::StagingDirectory staging;
  std::vector<std::size_t> signed_entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const EntryToSign& entry = entries[i];
    if (!IsPeInput(entry.file, *entry.input)) continue;
    if (!staging.exists()) CreateStaging(&staging, entry.file, output);
    const std::string directory = "entry" + std::to_string(i + 1);
    const std::string name = LastLevel(entry.name);
    MakeStagingDirectories(&staging, directory, entry.file);
    // The copy is made from the open input, in parts, and checked against
    // the input's identity afterwards like every read of an input.
    platform::ScopedFile copy;
    int error = 0;
    if (!staging.WriteNewFile(directory, name, nullptr, 0, &copy, &error)) {
      Fail(entry.file, "cannot stage a copy to sign: " + platform::host::ErrorText(error));
    }
    std::vector<std::uint8_t> buffer(1 << 20);
    const std::uint64_t size_bytes = entry.input->identity.size_bytes;
    for (std::uint64_t done = 0; done < size_bytes;) {
      const std::uint64_t left = size_bytes - done;
      const std::size_t want = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
      std::size_t got = 0;
      if (!host::ReadAt(entry.input->handle.Get(), buffer.data(), want, done, &got, &error)) {
        Fail(entry.file, CannotRead(error));
      }
      if (got != want) Fail(entry.file, "changed while being read");
      if (!staging.Append(copy, buffer.data(), got, &error)) {
        Fail(entry.file, "cannot stage a copy to sign: " + platform::host::ErrorText(error));
      }
      done += got;
    }
    CheckUnchanged(entry.file, *entry.input);
    copy.Reset();
    *entry.input = RunOn(command, staging, directory, name, entry.file);
    signed_entries.push_back(i);
  }
  staging.Remove();
  for (const std::size_t i : signed_entries) RefreshIdentity(entries[i].file, entries[i].input);
  return signed_entries.size();
}

SetupFileSigner::SetupFileSigner(const SignCommand& command, const std::string& output)
    : command_(command), output_(output), name_(LastLevel(output)) {
  CreateStaging(&staging_, output_, output_);
  MakeStagingDirectories(&staging_, "setup", output_);
  staged_path_ = staging_.path() + "/setup/" + name_;
}

host::Input SetupFileSigner::Sign() {
  host::Input signed_file = RunOn(command_, staging_, "setup", name_, output_);
  staging_.Remove();
  RefreshIdentity(output_, &signed_file);
  return signed_file;
}

}  // namespace kzsetup
