// The one JSON writer of kzsetup (docs/json.md describes the documents).
// A document is written to stdout as the command goes: its members one
// after the other, and an array of entries item by item, so its memory does
// not grow with the entries; the problem lines and the warnings are kept
// aside (in memory up to a bound, beyond it in a temporary file) and close
// the document with the exit status and the error. Small pieces (an entry,
// an object of a few members) are built as a Value and written whole.
//
// Strings are bytes: valid UTF-8 is written as it is, each byte that does
// not begin a valid UTF-8 sequence as \ufffd, and control characters (below
// U+0020, and U+007F) as \u00XX, so the output is always valid JSON in UTF-8
// whatever a package's names hold. Members keep the order they were set in.
#ifndef KZ_TOOLS_KZSETUP_JSON_H
#define KZ_TOOLS_KZSETUP_JSON_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace kzsetup::json {

// The version of the documents' layout, in every document's
// "format_version"; it grows when a member changes its meaning or goes.
inline constexpr int kFormatVersion = 1;

class Writer;

class Value {
 public:
  Value() = default;  // null
  Value(bool value);  // NOLINT: a JSON value from a C++ one
  Value(int value);  // NOLINT
  Value(std::int64_t value);  // NOLINT
  Value(std::uint64_t value);  // NOLINT
  Value(std::uint32_t value) : Value(std::uint64_t{value}) {}  // NOLINT
  Value(std::string text);  // NOLINT
  Value(const char* text) : Value(std::string(text)) {}  // NOLINT

  static Value Object();
  static Value Array();

  // Sets a member of an object (replacing one of the same key), and
  // returns the member.
  Value& Set(const std::string& key, Value value);
  // Appends an item to an array, and returns it.
  Value& Push(Value value);

  // The document as text, with a newline at its end.
  std::string Text() const;

 private:
  friend class Writer;
  friend class Document;
  enum class Kind { kNull, kBool, kNumber, kString, kObject, kArray };
  bool IsContainer() const { return kind_ == Kind::kObject || kind_ == Kind::kArray; }
  void Append(std::string* out, int depth) const;

  Kind kind_ = Kind::kNull;
  std::string text_;  // kBool, kNumber: the literal; kString: the bytes
  std::vector<std::string> keys_;
  std::vector<Value> items_;  // kObject: the members' values; kArray: the items
};

// Bytes as a JSON string (quoted), written as Value writes strings.
std::string Quoted(const std::uint8_t* bytes, std::size_t length);

// Bytes as the documents give them: the member key, the bytes as a string
// (above), and key + "_hex", every byte in two lowercase hex digits, only
// when the bytes are not valid UTF-8 (so a script can tell apart names and
// paths that differ only in bytes shown as \ufffd).
void SetBytes(Value* object, const std::string& key, const std::uint8_t* bytes,
              std::size_t length);
void SetBytes(Value* object, const std::string& key, const std::string& bytes);

// An entry's name: SetBytes with "name".
void SetName(Value* object, const std::uint8_t* name, std::size_t length);

// Strings in the order added, for the document's closing arrays: up to a
// bound in memory, the rest in a temporary file (in memory still when no
// temporary file can be made).
class LineSpool {
 public:
  LineSpool() = default;
  ~LineSpool();
  LineSpool(const LineSpool&) = delete;
  LineSpool& operator=(const LineSpool&) = delete;

  // Throws std::bad_alloc when the temporary file takes no more.
  void Add(const std::string& line);
  // The lines as JSON strings, each followed by a newline, in pieces of
  // any size; nothing is allocated.
  void ForEachChunk(const std::function<void(const char*, std::size_t)>& each) const;

 private:
  std::string held_;  // each line as its JSON string and a newline
  std::FILE* spilled_ = nullptr;
};

// Writes one document to stdout through a fixed buffer.
class Writer {
 public:
  Writer();
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // A member of the open object: its key, then a value, or an object or
  // array opened with BeginObject or BeginArray and closed with End.
  void Key(const char* key, std::size_t length);
  void Key(const std::string& key) { Key(key.data(), key.size()); }
  // A value: after Key, or as the next item of the open array.
  void Write(const Value& value);
  // Values that need no memory to write: a string, a literal as it is
  // ("null", a number), an array of spooled lines.
  void WriteString(const char* text, std::size_t length);
  void WriteString(const std::string& text) { WriteString(text.data(), text.size()); }
  void WriteLiteral(const char* literal);
  // The bytes in lowercase hex, as a string.
  void WriteHex(const std::string& bytes);
  void WriteSpooled(const LineSpool& lines);
  void BeginObject();
  void BeginArray();
  void End();
  // Closes whatever is open down to the given depth (1: the document's
  // object alone stays open). Writes nothing that needs memory.
  void CloseTo(std::size_t depth);
  std::size_t depth() const { return depth_; }
  // Hands what the buffer holds to stdout.
  void Flush();

 private:
  struct Frame {
    bool object = false;
    bool nested = false;  // arrays: items one a line (objects always are)
    std::size_t items = 0;
  };
  static constexpr std::size_t kMaxDepth = 16;
  static constexpr std::size_t kBufferBytes = 64 * 1024;

  void Raw(const char* text, std::size_t length);
  void FlushWholeCharacters();
  void Raw(const std::string& text) { Raw(text.data(), text.size()); }
  void WriteQuoted(const std::uint8_t* bytes, std::size_t length);
  void Indent(std::size_t depth);
  void BeforeValue(bool container);
  void Open(bool object);

  Frame frames_[kMaxDepth];
  std::size_t depth_ = 0;
  bool keyed_ = false;  // a key was written and awaits its value
  char buffer_[kBufferBytes];
  std::size_t used_ = 0;
};

// The document of a command, written as the command goes: the members it
// sets, in order, then "problems", "warnings", "exit_status" and "error",
// which RunStreamed writes.
class Document {
 public:
  explicit Document(Writer* writer) : writer_(writer) {}

  // A member, written now.
  void Set(const std::string& key, const Value& value);
  // Bytes as SetBytes writes them, with key + "_hex" when not UTF-8.
  void SetBytes(const std::string& key, const std::string& bytes);
  // An array member written item by item: BeginArray, Push for each item,
  // EndArray.
  void BeginArray(const std::string& key);
  void Push(const Value& item);
  void EndArray();
  // The members of an object built whole, written now; its "problems" and
  // "warnings" (arrays of strings) join the closing arrays instead.
  void SetMembers(const Value& object);
  // The lines of the closing "problems" and "warnings" arrays.
  void AddProblem(const std::string& line) { problems_.Add(line); }
  void AddWarning(const std::string& line) { warnings_.Add(line); }
  const LineSpool& problems() const { return problems_; }
  const LineSpool& warnings() const { return warnings_; }

 private:
  Writer* writer_;
  LineSpool problems_;
  LineSpool warnings_;
};

// Runs a command that may give a document. With json unset, body runs with
// nullptr and its exit code is returned. With json set, "format_version",
// "command" and "setup_file" (the path as given, with "setup_file_hex" when
// it is not UTF-8) are written first and body writes its members through
// the Document; whatever way body ends (an exit code, a reported Failure,
// no memory) the document is completed on stdout, once, with the problems,
// the warnings, "exit_status" and "error" (null, or the subject and reason
// of the first line that ended the command, as stderr shows it, with
// "subject_hex" when the subject is not UTF-8), and nothing else is written
// to stdout. No memory is reported as the line "FILE: out of memory" and
// exit code 1.
int RunStreamed(bool json, const char* command, const std::string& setup_file,
                const std::function<int(Document* document)>& body);

// The same for a command whose document is small: body fills a Value
// object, whose members are written once it ends (its "problems" and
// "warnings" arrays, strings, close the document as above).
int RunCommand(bool json, const char* command, const std::string& setup_file,
               const std::function<int(Value* document)>& body);

// From here on a failed allocation that nothing catches (in a thread, or
// where nothing may be thrown) ends the tool as a caught one does: the line
// "FILE: out of memory", the document completed, exit code 1, not an abort.
void EndOutOfMemoryWithMessage();

}  // namespace kzsetup::json

#endif
