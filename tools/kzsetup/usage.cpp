#include "tools/kzsetup/usage.h"

#include <vector>

namespace kzsetup {

namespace {

// Where the usage of command (empty: the tool's) is shown.
std::string SeeHelp(const std::string& command) {
  return command.empty() ? " (see kzsetup help)" : " (see kzsetup help " + command + ")";
}

// A word CLI11 did not take is an option when it begins with a dash and is
// more than the dash (standard input by convention) or the "--" that ends
// the options; an option's name stops at "=".
bool IsOption(const std::string& word) { return word.size() > 1 && word[0] == '-' && word != "--"; }

std::string OptionName(const std::string& word) { return word.substr(0, word.find('=')); }

// The words CLI11 left over in app, "--" aside.
std::vector<std::string> LeftOver(const CLI::App& app) {
  std::vector<std::string> words;
  for (const std::string& word : app.remaining(false)) {
    if (word != "--") words.push_back(word);
  }
  return words;
}

}  // namespace

std::string UnknownCommandLine(const std::string& word) {
  return "kzsetup: unknown command '" + word + "'" + SeeHelp("") + "\n";
}

std::string UsageLine(const CLI::App& command, const std::string& message) {
  return "kzsetup: " + command.get_name() + ": " + message + SeeHelp(command.get_name()) + "\n";
}

std::string UsageErrorLine(const CLI::App& app, const CLI::ParseError& error) {
  // The words the tool itself did not take: an option before any command,
  // or the word where a command was expected.
  const std::vector<std::string> left = LeftOver(app);
  if (!left.empty()) {
    if (IsOption(left.front())) {
      return "kzsetup: unknown option '" + OptionName(left.front()) + "'" + SeeHelp("") + "\n";
    }
    return UnknownCommandLine(left.front());
  }
  const std::vector<CLI::App*> commands = app.get_subcommands();
  if (commands.empty()) {
    return "kzsetup: no command given" + SeeHelp("") + "\n";
  }
  const CLI::App& command = *commands.front();
  const std::vector<std::string> extra = LeftOver(command);
  for (const std::string& word : extra) {
    if (IsOption(word)) return UsageLine(command, "unknown option '" + OptionName(word) + "'");
  }
  if (!extra.empty()) return UsageLine(command, "unexpected argument '" + extra.front() + "'");
  return UsageLine(command, error.what());
}

bool HelpText(const CLI::App& app, const std::string& command, std::string* text) {
  if (command.empty()) {
    *text = app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
    return true;
  }
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (sub->get_name() == command) {
      *text = sub->help(app.get_name());
      return true;
    }
  }
  return false;
}

}  // namespace kzsetup
