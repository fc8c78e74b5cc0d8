#include "tools/kzsetup/json.h"

#include <cstdlib>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include "tools/kzsetup/names.h"
#include "tools/kzsetup/output.h"
#include "tools/kzsetup/report.h"

namespace kzsetup::json {

Value::Value(bool value) : kind_(Kind::kBool), text_(value ? "true" : "false") {}
Value::Value(int value) : kind_(Kind::kNumber), text_(std::to_string(value)) {}
Value::Value(std::int64_t value) : kind_(Kind::kNumber), text_(std::to_string(value)) {}
Value::Value(std::uint64_t value) : kind_(Kind::kNumber), text_(std::to_string(value)) {}
Value::Value(std::string text) : kind_(Kind::kString), text_(std::move(text)) {}

Value Value::Object() {
  Value v;
  v.kind_ = Kind::kObject;
  return v;
}

Value Value::Array() {
  Value v;
  v.kind_ = Kind::kArray;
  return v;
}

Value& Value::Set(const std::string& key, Value value) {
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) return items_[i] = std::move(value);
  }
  keys_.push_back(key);
  items_.push_back(std::move(value));
  return items_.back();
}

Value& Value::Push(Value value) {
  items_.push_back(std::move(value));
  return items_.back();
}

namespace {

// The string's escaped bytes, without the quotes, handed to put in pieces;
// nothing is allocated.
template <typename Put>
void Escape(const std::uint8_t* bytes, std::size_t length, Put&& put) {
  for (std::size_t i = 0; i < length;) {
    const std::size_t n = Utf8SequenceLength(bytes, length, i);
    if (n == 0) {
      put("\\ufffd", 6);
      ++i;
      continue;
    }
    const std::uint8_t b = bytes[i];
    if (n == 1 && (b < 0x20 || b == 0x7F)) {
      static const char kHex[] = "0123456789abcdef";
      const char escaped[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 15]};
      put(escaped, 6);
    } else if (n == 1 && (b == '"' || b == '\\')) {
      const char escaped[2] = {'\\', static_cast<char>(b)};
      put(escaped, 2);
    } else {
      put(reinterpret_cast<const char*>(bytes + i), n);
    }
    i += n;
  }
}

std::string QuotedText(const std::string& text) {
  return Quoted(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

std::string Quoted(const std::uint8_t* bytes, std::size_t length) {
  std::string out = "\"";
  Escape(bytes, length, [&out](const char* piece, std::size_t n) { out.append(piece, n); });
  return out + "\"";
}

void Value::Append(std::string* out, int depth) const {
  switch (kind_) {
    case Kind::kNull:
      *out += "null";
      return;
    case Kind::kBool:
    case Kind::kNumber:
      *out += text_;
      return;
    case Kind::kString:
      *out += QuotedText(text_);
      return;
    case Kind::kObject:
    case Kind::kArray:
      break;
  }
  const bool object = kind_ == Kind::kObject;
  if (items_.empty()) {
    *out += object ? "{}" : "[]";
    return;
  }
  // Objects one member a line, indented; arrays of plain values on one line.
  bool nested = object;
  for (const Value& item : items_) {
    if (item.IsContainer()) nested = true;
  }
  const std::string indent(static_cast<std::size_t>(depth + 1) * 2, ' ');
  *out += object ? '{' : '[';
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (i != 0) *out += ',';
    if (nested) {
      *out += '\n';
      *out += indent;
    } else if (i != 0) {
      *out += ' ';
    }
    if (object) *out += QuotedText(keys_[i]) + ": ";
    items_[i].Append(out, depth + 1);
  }
  if (nested) *out += '\n' + std::string(static_cast<std::size_t>(depth) * 2, ' ');
  *out += object ? '}' : ']';
}

std::string Value::Text() const {
  std::string out;
  Append(&out, 0);
  return out + "\n";
}

void SetBytes(Value* object, const std::string& key, const std::uint8_t* bytes,
              std::size_t length) {
  object->Set(key, std::string(reinterpret_cast<const char*>(bytes), length));
  if (IsValidUtf8(bytes, length)) return;
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    hex += kHex[bytes[i] >> 4];
    hex += kHex[bytes[i] & 15];
  }
  object->Set(key + "_hex", hex);
}

void SetBytes(Value* object, const std::string& key, const std::string& bytes) {
  SetBytes(object, key, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

void SetName(Value* object, const std::uint8_t* name, std::size_t length) {
  SetBytes(object, "name", name, length);
}

// LineSpool ----------------------------------------------------------------

namespace {

// Past this, the lines go to a temporary file.
constexpr std::size_t kHeldLineBytes = std::size_t{1} << 20;

}  // namespace

LineSpool::~LineSpool() {
  if (spilled_ != nullptr) std::fclose(spilled_);
}

// Each line is kept as its JSON string and a newline, which no JSON string
// holds, so that ForEachChunk can hand out pieces of any size.
void LineSpool::Add(const std::string& line) {
  const std::string quoted = QuotedText(line) + "\n";
  if (spilled_ != nullptr) {
    if (std::fwrite(quoted.data(), 1, quoted.size(), spilled_) != quoted.size()) {
      // No room for the document's lines: as good as no memory.
      throw std::bad_alloc();
    }
    return;
  }
  held_ += quoted;
  if (held_.size() <= kHeldLineBytes) return;
  std::FILE* file = std::tmpfile();
  if (file == nullptr) return;  // the lines stay in memory
  if (std::fwrite(held_.data(), 1, held_.size(), file) != held_.size()) {
    std::fclose(file);
    return;
  }
  spilled_ = file;
  std::string().swap(held_);
}

void LineSpool::ForEachChunk(const std::function<void(const char*, std::size_t)>& each) const {
  if (spilled_ == nullptr) {
    each(held_.data(), held_.size());
    return;
  }
  char chunk[16 * 1024];
  std::fflush(spilled_);
  std::rewind(spilled_);
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, spilled_);
    if (n == 0) break;
    each(chunk, n);
  }
  std::fseek(spilled_, 0, SEEK_END);
}

// Writer -------------------------------------------------------------------

Writer::Writer() = default;

Writer::~Writer() { Flush(); }

void Writer::Flush() {
  if (used_ == 0) return;
  WriteOut(buffer_, used_);
  used_ = 0;
}

void Writer::FlushWholeCharacters() {
  // The platform shows text on a console character by character, so what
  // it gets ends at a character's end: the bytes of one begun at the end of
  // the buffer wait for the next flush.
  std::size_t cut = used_;
  for (std::size_t back = 1; back <= 3 && back <= used_; ++back) {
    const auto b = static_cast<unsigned char>(buffer_[used_ - back]);
    if ((b & 0xC0) == 0x80) continue;
    const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (length > back) cut = used_ - back;
    break;
  }
  WriteOut(buffer_, cut);
  for (std::size_t i = cut; i < used_; ++i) buffer_[i - cut] = buffer_[i];
  used_ -= cut;
}

void Writer::Raw(const char* text, std::size_t length) {
  while (length > 0) {
    if (used_ == kBufferBytes) FlushWholeCharacters();
    std::size_t n = kBufferBytes - used_;
    if (n > length) n = length;
    for (std::size_t i = 0; i < n; ++i) buffer_[used_ + i] = text[i];
    used_ += n;
    text += n;
    length -= n;
  }
}

void Writer::Indent(std::size_t depth) {
  Raw("\n", 1);
  for (std::size_t i = 0; i < depth; ++i) Raw("  ", 2);
}

void Writer::BeforeValue(bool container) {
  if (depth_ == 0) return;
  Frame& top = frames_[depth_ - 1];
  if (top.object) {
    keyed_ = false;
    return;
  }
  if (top.items == 0) top.nested = container;
  if (top.items != 0) Raw(",", 1);
  if (top.nested) {
    Indent(depth_);
  } else if (top.items != 0) {
    Raw(" ", 1);
  }
  ++top.items;
}

void Writer::Key(const char* key, std::size_t length) {
  Frame& top = frames_[depth_ - 1];
  if (top.items != 0) Raw(",", 1);
  Indent(depth_);
  WriteQuoted(reinterpret_cast<const std::uint8_t*>(key), length);
  Raw(": ", 2);
  ++top.items;
  keyed_ = true;
}

void Writer::WriteQuoted(const std::uint8_t* bytes, std::size_t length) {
  Raw("\"", 1);
  Escape(bytes, length, [this](const char* piece, std::size_t n) { Raw(piece, n); });
  Raw("\"", 1);
}

void Writer::Write(const Value& value) {
  BeforeValue(value.IsContainer());
  if (value.kind_ == Value::Kind::kString) {
    WriteQuoted(reinterpret_cast<const std::uint8_t*>(value.text_.data()), value.text_.size());
    return;
  }
  std::string text;
  value.Append(&text, static_cast<int>(depth_));
  Raw(text);
}

void Writer::WriteString(const char* text, std::size_t length) {
  BeforeValue(false);
  WriteQuoted(reinterpret_cast<const std::uint8_t*>(text), length);
}

void Writer::WriteHex(const std::string& bytes) {
  BeforeValue(false);
  static const char kHex[] = "0123456789abcdef";
  Raw("\"", 1);
  for (const char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    const char digits[2] = {kHex[b >> 4], kHex[b & 15]};
    Raw(digits, 2);
  }
  Raw("\"", 1);
}

void Writer::WriteLiteral(const char* literal) {
  BeforeValue(false);
  std::size_t n = 0;
  while (literal[n] != 0) ++n;
  Raw(literal, n);
}

void Writer::WriteSpooled(const LineSpool& lines) {
  Open(false);
  bool item_starts = true;
  lines.ForEachChunk([&](const char* chunk, std::size_t n) {
    std::size_t begin = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (chunk[i] != '\n') continue;
      if (item_starts) BeforeValue(false);
      Raw(chunk + begin, i - begin);
      item_starts = true;
      begin = i + 1;
    }
    if (begin < n) {
      if (item_starts) BeforeValue(false);
      item_starts = false;
      Raw(chunk + begin, n - begin);
    }
  });
  End();
}

void Writer::Open(bool object) {
  if (depth_ == kMaxDepth) throw std::bad_alloc();  // no document nests this deep
  BeforeValue(true);
  Raw(object ? "{" : "[", 1);
  frames_[depth_++] = Frame{object, object, 0};
}

void Writer::BeginObject() { Open(true); }
void Writer::BeginArray() { Open(false); }

void Writer::End() {
  const Frame frame = frames_[--depth_];
  if (frame.items != 0 && frame.nested) Indent(depth_);
  Raw(frame.object ? "}" : "]", 1);
  if (depth_ == 0) {
    Raw("\n", 1);
    Flush();
  }
}

void Writer::CloseTo(std::size_t depth) {
  for (;;) {
    // A member whose value was never written is null.
    if (keyed_) {
      Raw("null", 4);
      keyed_ = false;
    }
    if (depth_ <= depth) return;
    End();
  }
}

// Document -----------------------------------------------------------------

void Document::Set(const std::string& key, const Value& value) {
  writer_->Key(key);
  writer_->Write(value);
}

void Document::SetBytes(const std::string& key, const std::string& bytes) {
  Value members = Value::Object();
  json::SetBytes(&members, key, bytes);
  SetMembers(members);
}

void Document::BeginArray(const std::string& key) {
  writer_->Key(key);
  writer_->BeginArray();
}

void Document::Push(const Value& item) { writer_->Write(item); }

void Document::EndArray() { writer_->End(); }

void Document::SetMembers(const Value& object) {
  for (std::size_t i = 0; i < object.keys_.size(); ++i) {
    const std::string& key = object.keys_[i];
    const Value& item = object.items_[i];
    if (key == "problems" || key == "warnings") {
      for (const Value& line : item.items_) {
        if (key == "problems") {
          AddProblem(line.text_);
        } else {
          AddWarning(line.text_);
        }
      }
      continue;
    }
    Set(key, item);
  }
}

// Running a command ----------------------------------------------------------

namespace {

// The document being written, for the ending of a failed allocation that
// no command caught (terminate).
struct Active {
  Writer* writer = nullptr;
  Document* document = nullptr;
  const std::string* setup_file = nullptr;
};
Active active;

// Memory set aside for reporting when an allocation fails: given back
// before the report is made.
char* reserve = nullptr;
constexpr std::size_t kReserveBytes = 256 * 1024;

void GiveBackReserve() {
  delete[] reserve;
  reserve = nullptr;
}

bool IsOutOfMemory(const std::system_error& e) {
  return e.code() == std::errc::not_enough_memory ||
         e.code() == std::errc::resource_unavailable_try_again;
}

int Guarded(const std::string& setup_file, const std::function<int()>& body) {
  try {
    return body();
  } catch (const Failure&) {
  } catch (const std::bad_alloc&) {
    GiveBackReserve();
    ReportFailure(setup_file, kOutOfMemory);
  } catch (const std::system_error& e) {
    GiveBackReserve();
    ReportFailure(setup_file, IsOutOfMemory(e) ? std::string(kOutOfMemory) : e.what());
  }
  return kExitBadData;
}

// The closing members; with subject and reason given, "error" is them
// unless a failure was reported before. Allocates nothing.
void Close(Writer* writer, const Document& document, int code, const std::string* subject,
           const char* reason) {
  writer->CloseTo(1);
  writer->Key("problems", 8);
  writer->WriteSpooled(document.problems());
  writer->Key("warnings", 8);
  writer->WriteSpooled(document.warnings());
  writer->Key("exit_status", 11);
  char number[16];
  std::snprintf(number, sizeof number, "%d", code);
  writer->WriteLiteral(number);
  writer->Key("error", 5);
  const ReportedLine* failure = FirstFailure();
  if (failure == nullptr && subject == nullptr) {
    writer->WriteLiteral("null");
  } else {
    writer->BeginObject();
    const std::string& named = failure != nullptr ? failure->subject : *subject;
    writer->Key("subject", 7);
    writer->WriteString(named);
    if (!IsValidUtf8(reinterpret_cast<const std::uint8_t*>(named.data()), named.size())) {
      writer->Key("subject_hex", 11);
      writer->WriteHex(named);
    }
    writer->Key("reason", 6);
    if (failure != nullptr) {
      writer->WriteString(failure->reason);
    } else {
      std::size_t n = 0;
      while (reason[n] != 0) ++n;
      writer->WriteString(reason, n);
    }
    writer->End();
  }
  writer->End();
}

// A failed allocation that escaped every command's catch (a thread, a
// destructor): the line and the document as a caught one gives them, and
// exit code 1, instead of an abort.
std::terminate_handler earlier_terminate = nullptr;

[[noreturn]] void OnTerminate() {
  bool out_of_memory = false;
  if (const std::exception_ptr thrown = std::current_exception()) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    } catch (const std::system_error& e) {
      out_of_memory = IsOutOfMemory(e);
    } catch (...) {
    }
  }
  if (!out_of_memory) {
    if (earlier_terminate != nullptr) earlier_terminate();
    std::abort();
  }
  GiveBackReserve();
  WriteError("kzsetup: ", 9);
  if (active.setup_file != nullptr) {
    WriteError(active.setup_file->data(), active.setup_file->size());
    WriteError(": ", 2);
  }
  WriteError("out of memory\n", 14);
  if (active.writer != nullptr) {
    Close(active.writer, *active.document, kExitBadData, active.setup_file, kOutOfMemory);
  }
  std::_Exit(kExitBadData);
}

}  // namespace

void EndOutOfMemoryWithMessage() {
  if (earlier_terminate == nullptr) earlier_terminate = std::set_terminate(OnTerminate);
}

int RunStreamed(bool json, const char* command, const std::string& setup_file,
                const std::function<int(Document* document)>& body) {
  if (reserve == nullptr) reserve = new (std::nothrow) char[kReserveBytes];
  if (!json) {
    active = Active{nullptr, nullptr, &setup_file};
    const int code = Guarded(setup_file, [&] { return body(nullptr); });
    active = Active{};
    return code;
  }
  Writer writer;
  Document document(&writer);
  active = Active{&writer, &document, &setup_file};
  int code = Guarded(setup_file, [&] {
    writer.BeginObject();
    document.Set("format_version", kFormatVersion);
    document.Set("command", command);
    document.SetBytes("setup_file", setup_file);
    return body(&document);
  });
  if (writer.depth() == 0) {
    // The document's head could not be written: an empty document stands.
    writer.BeginObject();
  }
  Close(&writer, document, code, nullptr, nullptr);
  active = Active{};
  return code;
}

int RunCommand(bool json, const char* command, const std::string& setup_file,
               const std::function<int(Value* document)>& body) {
  if (!json) return RunStreamed(false, command, setup_file, [&](Document*) { return body(nullptr); });
  return RunStreamed(true, command, setup_file, [&](Document* document) {
    Value members = Value::Object();
    int code = kExitBadData;
    try {
      code = body(&members);
    } catch (...) {
      document->SetMembers(members);
      throw;
    }
    document->SetMembers(members);
    return code;
  });
}

}  // namespace kzsetup::json
