/*
 * Binds command-line flags to variables owned by the caller. FlagSet writes the default into the
 * variable and then builds the Flag, which keeps a pointer to it and records the default for the
 * help text. Set later parses a word into the same variable, and ValueText reads it back, so the
 * variable must outlive the flag. FlagUsages lays the flags out as help lines.
 */
#include "client/internal/cli/flag.h"

#include <algorithm>

#include "client/pkg/common/number_parse.h"

namespace dravoctl::cli {

namespace {

std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return false;
  return std::nullopt;
}

// Empty text gives no items, but empty parts are kept: "a,,b" gives three items and "a," gives
// two.
std::vector<std::string> SplitCommas(std::string_view v) {
  std::vector<std::string> items;
  if (v.empty()) return items;
  size_t begin = 0;
  while (true) {
    const size_t comma = v.find(',', begin);
    // For the last item comma is npos, and the huge length makes substr take the rest.
    items.emplace_back(v.substr(begin, comma - begin));
    if (comma == std::string_view::npos) return items;
    begin = comma + 1;
  }
}

std::string JoinCommas(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ",") + item;
  return text;
}

// A bool has no type word because it needs no value after it.
const char* TypeName(FlagKind kind) {
  switch (kind) {
    case FlagKind::kBool: return "";
    case FlagKind::kString: return " string";
    case FlagKind::kInt32: return " int";
    case FlagKind::kStringList: return " strings";
  }
  return "";
}

}  // namespace

// Reads the default through the target, which must already hold it; a value written later would
// not show in the help.
Flag::Flag(std::string name, char shorthand, std::string usage, Target target)
    : name_(std::move(name)), shorthand_(shorthand), usage_(std::move(usage)), target_(target) {
  const std::string value = ValueText();
  // kind() is the index of the target's type in the variant, so FlagKind must list its values in
  // the same order as Target. False, 0, empty text and an empty list leave the default text empty;
  // 50056 gives "(default 50056)".
  switch (kind()) {
    case FlagKind::kBool:
      if (value == "true") default_text_ = "(default true)";
      break;
    case FlagKind::kString:
      if (!value.empty()) default_text_ = "(default \"" + value + "\")";
      break;
    case FlagKind::kInt32:
      if (value != "0") default_text_ = "(default " + value + ")";
      break;
    case FlagKind::kStringList:
      if (!value.empty()) default_text_ = "(default [" + value + "])";
      break;
  }
}

std::string Flag::Names() const {
  return shorthand_ ? std::string("-") + shorthand_ + ", --" + name_ : "--" + name_;
}

std::string Flag::ValueText() const {
  return std::visit(
      [](auto* v) -> std::string {
        using T = std::remove_pointer_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>)
          return *v ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::string>)
          return *v;
        else if constexpr (std::is_same_v<T, std::int32_t>)
          return std::to_string(*v);
        else
          return JoinCommas(*v);
      },
      target_);
}

// A refusal leaves both the variable and changed_ as they were.
std::optional<FlagError> Flag::Set(std::string_view value) {
  auto refuse = [&](std::string cause, bool integer) {
    return FlagError{
        "invalid argument \"" + std::string(value) + "\" for \"" + Names() + "\" flag: " + cause,
        this, integer};
  };
  switch (kind()) {
    case FlagKind::kBool: {
      const std::optional<bool> b = ParseBool(value);
      if (!b)
        return refuse("ParseBool: parsing \"" + std::string(value) + "\": invalid syntax", false);
      *std::get<bool*>(target_) = *b;
      break;
    }
    case FlagKind::kString: *std::get<std::string*>(target_) = std::string(value); break;
    case FlagKind::kInt32: {
      // Base 0 asks for detection from the prefix. The cast below relies on the parser keeping to
      // the 32 bits asked for.
      const Result<std::int64_t> n = common::ParseSigned(value, 0, 32);
      if (!n.ok()) return refuse(n.error->message(), true);
      *std::get<std::int32_t*>(target_) = static_cast<std::int32_t>(n.value);
      break;
    }
    case FlagKind::kStringList: {
      std::vector<std::string>& list = *std::get<std::vector<std::string>*>(target_);
      // The first use drops the default and later ones append: with default "x", the values "a,b"
      // and then "c" give a, b, c.
      if (!changed_) list.clear();
      for (std::string& item : SplitCommas(value)) list.push_back(std::move(item));
      break;
    }
  }
  // Set only after the switch, since the list case must still see whether this is the first use.
  changed_ = true;
  return std::nullopt;
}

// The flags are held by pointer, so a returned reference stays valid when the vector grows.
Flag& FlagSet::Add(std::unique_ptr<Flag> flag) {
  flags_.push_back(std::move(flag));
  return *flags_.back();
}

// The target is filled before the Flag is built because the constructor reads it; the other three
// kinds keep the same order.
Flag& FlagSet::Bool(bool* target, std::string name, char shorthand, bool value, std::string usage) {
  *target = value;
  return Add(std::make_unique<Flag>(std::move(name), shorthand, std::move(usage), target));
}

Flag& FlagSet::String(std::string* target, std::string name, char shorthand, std::string value,
                      std::string usage) {
  *target = std::move(value);
  return Add(std::make_unique<Flag>(std::move(name), shorthand, std::move(usage), target));
}

Flag& FlagSet::Int32(std::int32_t* target, std::string name, char shorthand, std::int32_t value,
                     std::string usage) {
  *target = value;
  return Add(std::make_unique<Flag>(std::move(name), shorthand, std::move(usage), target));
}

Flag& FlagSet::StringList(std::vector<std::string>* target, std::string name, char shorthand,
                          std::vector<std::string> value, std::string usage) {
  *target = std::move(value);
  return Add(std::make_unique<Flag>(std::move(name), shorthand, std::move(usage), target));
}

// Names are not checked for duplicates on adding; the flag added first is the one found.
Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_)
    if (f->name() == name) return f.get();
  return nullptr;
}

Flag* FlagSet::LookupShorthand(char shorthand) const {
  // Zero means no shorthand, so it must not match the flags that have none.
  for (const auto& f : flags_)
    if (shorthand && f->shorthand() == shorthand) return f.get();
  return nullptr;
}

// Takes the list by value because it removes and sorts entries.
std::string FlagUsages(std::vector<const Flag*> flags) {
  std::erase_if(flags, [](const Flag* f) { return f->hidden; });
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
  std::vector<std::string> heads;
  size_t width = 0;
  for (const Flag* f : flags) {
    // Both prefixes are eight characters wide, so long names line up with or without a shorthand.
    heads.push_back((f->shorthand() ? std::string("  -") + f->shorthand() + ", --" : "      --") +
                    f->name() + TypeName(f->kind()));
    width = std::max(width, heads.back().size());
  }
  std::string text;
  for (size_t i = 0; i < flags.size(); ++i) {
    // Pads to the widest head plus three: "  -s, --size string" has 19 characters and "
    // --daemon-port int" 23, so they get 7 and 3 spaces and both usages start at column 26.
    text += heads[i] + std::string(width - heads[i].size() + 3, ' ') + flags[i]->usage();
    if (!flags[i]->default_text().empty()) text += " " + flags[i]->default_text();
    text += "\n";
  }
  return text;
}

}  // namespace dravoctl::cli
