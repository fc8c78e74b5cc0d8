#include "tools/kzsetup/json.h"

#include <cstdio>
#include <new>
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

std::string Quoted(const std::uint8_t* bytes, std::size_t length) {
  std::string out = "\"";
  for (std::size_t i = 0; i < length;) {
    const std::size_t n = Utf8SequenceLength(bytes, length, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const std::uint8_t b = bytes[i];
    if (n == 1 && (b < 0x20 || b == 0x7F)) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", b);
      out += escaped;
    } else if (n == 1 && (b == '"' || b == '\\')) {
      out += '\\';
      out += static_cast<char>(b);
    } else {
      out.append(reinterpret_cast<const char*>(bytes + i), n);
    }
    i += n;
  }
  return out + "\"";
}

namespace {

std::string QuotedText(const std::string& text) {
  return Quoted(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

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
    if (item.kind_ == Kind::kObject || item.kind_ == Kind::kArray) nested = true;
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

void SetName(Value* object, const std::uint8_t* name, std::size_t length) {
  object->Set("name", std::string(reinterpret_cast<const char*>(name), length));
  if (IsValidUtf8(name, length)) return;
  std::string hex;
  for (std::size_t i = 0; i < length; ++i) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02x", name[i]);
    hex += digits;
  }
  object->Set("name_hex", hex);
}

int RunCommand(bool json, const char* command, const std::string& setup_file,
               const std::function<int(Value* document)>& body) {
  Value document = Value::Object();
  int code = kExitBadData;
  Value* filled = json ? &document : nullptr;
  if (json) {
    document.Set("format_version", kFormatVersion);
    document.Set("command", command);
    document.Set("setup_file", setup_file);
    // A command that ends early leaves these empty; its "error" says why.
    document.Set("problems", Value::Array());
    document.Set("warnings", Value::Array());
  }
  try {
    code = body(filled);
  } catch (const Failure&) {
    code = kExitBadData;
  } catch (const std::bad_alloc&) {
    Report(setup_file, "out of memory");
    code = kExitBadData;
  }
  if (!json) return code;
  document.Set("exit_status", code);
  const ReportedLine* failure = FirstFailure();
  if (failure == nullptr) {
    document.Set("error", Value());
  } else {
    Value& error = document.Set("error", Value::Object());
    error.Set("subject", failure->subject);
    error.Set("reason", failure->reason);
  }
  const std::string text = document.Text();
  WriteOut(text);
  return code;
}

}  // namespace kzsetup::json
