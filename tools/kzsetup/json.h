// The one JSON writer of kzsetup: every command's --json document is built
// as a Value and written once, at the end (docs/json.md describes the
// documents). Strings are bytes: valid UTF-8 is written as it is, each byte
// that does not begin a valid UTF-8 sequence as \ufffd, and control
// characters (below U+0020, and U+007F) as \u00XX, so the output is always
// valid JSON in UTF-8 whatever a package's names hold. Members keep the
// order they were set in.
#ifndef KZ_TOOLS_KZSETUP_JSON_H
#define KZ_TOOLS_KZSETUP_JSON_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kzsetup::json {

// The version of the documents' layout, in every document's
// "format_version"; it grows when a member changes its meaning or goes.
inline constexpr int kFormatVersion = 1;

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
  enum class Kind { kNull, kBool, kNumber, kString, kObject, kArray };
  void Append(std::string* out, int depth) const;

  Kind kind_ = Kind::kNull;
  std::string text_;  // kBool, kNumber: the literal; kString: the bytes
  std::vector<std::string> keys_;
  std::vector<Value> items_;  // kObject: the members' values; kArray: the items
};

// Bytes as a JSON string (quoted), written as Value writes strings.
std::string Quoted(const std::uint8_t* bytes, std::size_t length);

// An entry's name as the documents give it: "name", the bytes as a string
// (above), and "name_hex", every byte in two lowercase hex digits, only
// when the name is not valid UTF-8 (so a script can tell names apart that
// differ only in bytes shown as \ufffd).
void SetName(Value* object, const std::uint8_t* name, std::size_t length);

// Runs a command that may give a document. With json unset, body runs with
// nullptr and its exit code is returned. With json set, body gets an object
// holding "format_version", "command" and "setup_file" (the path as given)
// to fill; whatever way body ends (an exit code, a reported Failure, no
// memory) the object is written to stdout, once, with "exit_status" and
// "error" (null, or the subject and reason of the first line that ended the
// command, as stderr shows it), and nothing else is written to stdout.
int RunCommand(bool json, const char* command, const std::string& setup_file,
               const std::function<int(Value* document)>& body);

}  // namespace kzsetup::json

#endif
