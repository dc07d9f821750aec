/*
 * Implements the command tree: linking commands, finding subcommands and flags, and composing help
 * text. Each command owns its children and points back to its parent, and that upward link drives
 * paths, flag lookup and the list of inherited flags. Help text is computed from the tree on each
 * call, so it reflects the flags and children present at that moment.
 */
#include "client/internal/cli/command.h"

#include <algorithm>

namespace dravoctl::cli {

namespace {

// Removes trailing newlines and spaces so that the caller alone decides the spacing between
// sections.
std::string TrimTrailing(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

// The parent link is set before the move empties the pointer. The returned reference survives
// later additions because the vector holds pointers, not commands.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

// Without a space, find gives npos and substr returns the whole use line.
std::string Command::Name() const { return use.substr(0, use.find(' ')); }

bool Command::HasAlias(const std::string& word) const {
  return std::find(aliases.begin(), aliases.end(), word) != aliases.end();
}

// Children are tried in the order added, so an earlier child's alias wins over a later child's
// name.
Command* Command::FindChild(const std::string& word) const {
  for (const auto& c : children_)
    if (c->Name() == word || c->HasAlias(word)) return c.get();
  return nullptr;
}

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

// The nearest definition wins: a command's flag hides an ancestor's persistent flag of the same
// name.
Flag* Command::LookupFlag(std::string_view name) const {
  if (Flag* f = flags_.Lookup(name)) return f;
  for (const Command* c = this; c; c = c->parent_)
    if (Flag* f = c->persistent_flags_.Lookup(name)) return f;
  return nullptr;
}

Flag* Command::LookupShorthand(char shorthand) const {
  if (Flag* f = flags_.LookupShorthand(shorthand)) return f;
  for (const Command* c = this; c; c = c->parent_)
    if (Flag* f = c->persistent_flags_.LookupShorthand(shorthand)) return f;
  return nullptr;
}

// The pointers are borrowed from the flag sets and must not outlive the command.
std::vector<const Flag*> Command::LocalFlags() const {
  std::vector<const Flag*> flags;
  for (const auto& f : flags_.flags()) flags.push_back(f.get());
  for (const auto& f : persistent_flags_.flags()) flags.push_back(f.get());
  return flags;
}

// Lists the nearest ancestor's flags first, including those hidden by a flag of the same name
// lower down.
std::vector<const Flag*> Command::InheritedFlags() const {
  std::vector<const Flag*> flags;
  for (const Command* c = parent_; c; c = c->parent_)
    for (const auto& f : c->persistent_flags_.flags()) flags.push_back(f.get());
  return flags;
}

// Compares addresses, not names, so an inherited flag sharing a name with an own one does not
// count.
bool Command::IsOwnFlag(const Flag* flag) const {
  const std::vector<const Flag*> own = LocalFlags();
  return std::find(own.begin(), own.end(), flag) != own.end();
}

std::string Command::UseLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
  const bool has_flags = !LocalFlags().empty() || !InheritedFlags().empty();
  // A use line that already contains "[flags]" keeps it where it stands.
  if (has_flags && !disable_flags_in_use_line && line.find("[flags]") == std::string::npos)
    line += " [flags]";
  return line;
}

std::string Command::UsageText() const {
  std::vector<const Command*> shown;
  for (const auto& c : children_)
    if (!c->hidden) shown.push_back(c.get());
  // Sorts only this list of borrowed pointers; the children keep the order that FindChild depends
  // on.
  std::sort(shown.begin(), shown.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });

  std::string text = "Usage:";
  if (Runnable()) text += "\n  " + UseLine();
  if (!shown.empty()) text += "\n  " + CommandPath() + " [command]";
  if (!aliases.empty()) {
    text += "\n\nAliases:\n  " + Name();
    for (const std::string& a : aliases) text += ", " + a;
  }
  if (!example.empty()) text += "\n\nExamples:\n" + TrimTrailing(example);
  if (!shown.empty()) {
    // Pads names to the longest visible one plus a space: next to a 14-letter name, "list" gets 11
    // spaces.
    size_t width = 0;
    for (const Command* c : shown) width = std::max(width, c->Name().size());
    text += "\n\nAvailable Commands:";
    for (const Command* c : shown)
      text += "\n  " + c->Name() + std::string(width - c->Name().size() + 1, ' ') + c->short_help;
  }
  const std::string local = FlagUsages(LocalFlags());
  if (!local.empty()) text += "\n\nFlags:\n" + TrimTrailing(local);
  const std::string inherited = FlagUsages(InheritedFlags());
  if (!inherited.empty()) text += "\n\nGlobal Flags:\n" + TrimTrailing(inherited);
  if (!shown.empty())
    text +=
        "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  return text + "\n";
}

std::string Command::HelpText() const {
  const std::string& about = long_help.empty() ? short_help : long_help;
  // Trimming comes before the emptiness test, so a help text of only blanks adds no leading blank
  // lines.
  const std::string head = TrimTrailing(about);
  return (head.empty() ? "" : head + "\n\n") + UsageText();
}

}  // namespace dravoctl::cli
