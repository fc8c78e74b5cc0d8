#include "tools/kzsetup/paths_after_options.h"


namespace kzsetup {

namespace {

constexpr char kEndOfOptions[] = "--";

bool LooksLikeOption(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

// How many of the words after word are its values: "--name VALUE" and
// "--name=VALUE", "-o FILE" and "-oFILE", and a group of short flags that
// may end in one that takes a value ("-qo FILE"). An option the command
// does not know takes none; the parser refuses it.
std::size_t ValuesAfter(const CLI::App& command, const std::string& word) {
  if (word.compare(0, 2, kEndOfOptions) == 0) {
    const std::size_t equals = word.find('=');
    const CLI::Option* option = command.get_option_no_throw(word.substr(0, equals));
    if (option == nullptr || option->get_items_expected_min() <= 0) return 0;
    const auto values = static_cast<std::size_t>(option->get_items_expected_min());
    return equals == std::string::npos ? values : values - 1;
  }
  for (std::size_t i = 1; i < word.size(); ++i) {
    const CLI::Option* option = command.get_option_no_throw(std::string{'-', word[i]});
    if (option == nullptr) return 0;
    if (option->get_items_expected_min() > 0) {
      const auto values = static_cast<std::size_t>(option->get_items_expected_min());
      return i + 1 < word.size() ? values - 1 : values;
    }
  }
  return 0;
}

}  // namespace

SeparatedWords SeparatePaths(const CLI::App& command, const std::vector<std::string>& words,
                             std::size_t begin) {
  SeparatedWords out;
  out.words.assign(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(begin));
  std::size_t i = begin;
  while (i < words.size() && words[i] != kEndOfOptions && LooksLikeOption(words[i])) {
    const std::size_t end = i + 1 + ValuesAfter(command, words[i]);
    // An option short of its values: the parser says so.
    if (end > words.size()) return SeparatedWords{words, ""};
    out.words.insert(out.words.end(), words.begin() + static_cast<std::ptrdiff_t>(i),
                     words.begin() + static_cast<std::ptrdiff_t>(end));
    i = end;
  }
  bool after_mark = false;
  if (i < words.size() && words[i] == kEndOfOptions) {
    after_mark = true;
    ++i;
  }
  out.words.push_back(kEndOfOptions);
  for (; i < words.size(); ++i) {
    if (!after_mark && words[i] == kEndOfOptions) {
      after_mark = true;
      continue;
    }
    if (!after_mark && LooksLikeOption(words[i])) {
      out.refused = words[i];
      return out;
    }
    out.words.push_back(words[i]);
  }
  return out;
}

std::string LooksLikeOptionReason(const std::string& command_name) {
  return "a PATH that looks like an option: the options go before the PATHs, and a PATH "
         "that begins with \"-\" goes after \"--\" (kzsetup " +
         command_name + " [OPTIONS] -- PATH...)";
}

}  // namespace kzsetup
