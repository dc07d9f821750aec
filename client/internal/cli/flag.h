// Flags of one command: bool, text, 32-bit integer (base detected from its prefix) and
// repeatable comma-split list flags, each bound to a variable the command's hooks read.
//
//   cli::FlagSet& flags = command.Flags();
//   flags.Bool(&quiet, "quiet", 'q', false, "Disable printing of dots");
//   flags.Int32(&port, "daemon-port", 0, 50056, "DRAVO Daemon Port");
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dravoctl::cli {

class Flag;

// A flag parse refusal: `unknown flag: --x`, `flag needs an argument: --size`,
// `invalid argument "x" for "-n, --dg-id" flag: ParseInt: parsing "x": invalid syntax`.
struct FlagError {
  std::string text;
  const Flag* flag = nullptr;       // the flag whose value was refused, if any
  bool integer_conversion = false;  // the value is not a number the integer parser reads
};

enum class FlagKind { kBool, kString, kInt32, kStringList };

class Flag {
 public:
  using Target = std::variant<bool*, std::string*, std::int32_t*, std::vector<std::string>*>;

  Flag(std::string name, char shorthand, std::string usage, Target target);

  const std::string& name() const { return name_; }
  char shorthand() const { return shorthand_; }
  const std::string& usage() const { return usage_; }
  FlagKind kind() const { return static_cast<FlagKind>(target_.index()); }
  bool takes_value() const { return kind() != FlagKind::kBool; }
  bool changed() const { return changed_; }
  bool hidden = false;

  // "-s, --size" or "--daemon-port", as refusals and help name the flag.
  std::string Names() const;
  // The value as text ("true", "50056", "a,b").
  std::string ValueText() const;
  // The help's "(default ...)" text, empty for a zero default.
  const std::string& default_text() const { return default_text_; }
  // Sets the value from the command line; a list flag appends after its first use.
  std::optional<FlagError> Set(std::string_view value);

 private:
  std::string name_;
  char shorthand_;
  std::string usage_;
  Target target_;
  std::string default_text_;
  bool changed_ = false;
};

class FlagSet {
 public:
  Flag& Bool(bool* target, std::string name, char shorthand, bool value, std::string usage);
  Flag& String(std::string* target, std::string name, char shorthand, std::string value,
               std::string usage);
  Flag& Int32(std::int32_t* target, std::string name, char shorthand, std::int32_t value,
              std::string usage);
  Flag& StringList(std::vector<std::string>* target, std::string name, char shorthand,
                   std::vector<std::string> value, std::string usage);

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(char shorthand) const;
  const std::vector<std::unique_ptr<Flag>>& flags() const { return flags_; }

 private:
  Flag& Add(std::unique_ptr<Flag> flag);

  std::vector<std::unique_ptr<Flag>> flags_;
};

// The help lines of the given flags (hidden ones left out), sorted by name.
std::string FlagUsages(std::vector<const Flag*> flags);

}  // namespace dravoctl::cli
