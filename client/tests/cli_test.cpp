// The command-line framework on a small tree of its own: hook order, flags, help, flag
// errors and completion answers.
#include <gtest/gtest.h>

#include "client/internal/cli/completion.h"
#include "client/internal/cli/execute.h"

namespace dravoctl::cli {
namespace {

// Builds a small tree, "prog" with "list" and under it "physical_drive", plus a hidden "test".
// Flags write into the fixture's fields and hooks log their names, so a test runs a command line
// and then reads the fields. Each test gets a fresh fixture.
class Framework : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.persistent_pre_run = Record("root.persistent_pre_run");
    root_.PersistentFlags().Int32(&port_, "daemon-port", 0, 50056, "port");
    root_.PersistentFlags().Bool(&verbose_, "verbosity", 0, false, "verbose");
    // Keeps the refusal for the tests and asks the command whether the flag is its own. Code 3
    // marks errors that came through here.
    root_.flag_error_hook = [this](Command& c, const FlagError& e) {
      refusal_ = e;
      refused_own_flag_ = c.IsOwnFlag(e.flag);
      return Error::Status(3, e.text);
    };
    // The list command has no run hook, which the help test relies on.
    verb_ = &root_.AddCommand(std::make_unique<Command>("list"));
    verb_->aliases = {"ls"};
    noun_ = &verb_->AddCommand(std::make_unique<Command>("physical_drive <id>"));
    noun_->aliases = {"pd"};
    noun_->Flags().Int32(&dg_id_, "dg-id", 'n', -1, "drive group");
    // A non-empty default lets a test see whether given values replace it or add to it.
    noun_->Flags().StringList(&names_, "name", 0, {"x"}, "names");
    noun_->Flags().Bool(&quiet_, "quiet", 'q', false, "quiet");
    noun_->Flags().Bool(&all_, "all", 'a', false, "all");
    noun_->Flags().String(&secret_, "secret", 's', "", "hidden").hidden = true;
    noun_->pre_run = Record("pd.pre_run");
    noun_->run = Record("pd.run");
    noun_->persistent_post_run = Record("pd.persistent_post_run");
    Command& hidden = root_.AddCommand(std::make_unique<Command>("test"));
    hidden.hidden = true;
    hidden.run = Record("test.run");
  }

  Hook Record(std::string name) {
    return [this, name](Command&, const Args& args) -> MaybeError {
      // Logged before the failure check, so a failing hook still appears in calls_.
      calls_.push_back(name);
      args_ = args;
      if (name == fail_at_) return Error::Status(9, "stop");
      return std::nullopt;
    };
  }

  Command root_{"prog"};
  Command* verb_ = nullptr;
  Command* noun_ = nullptr;
  std::int32_t port_ = 0, dg_id_ = 0;
  bool verbose_ = false, quiet_ = false, all_ = false;
  std::string secret_;
  std::vector<std::string> names_;
  std::vector<std::string> calls_;
  Args args_;
  // Name of the recorded hook that should answer with error 9.
  std::string fail_at_;
  FlagError refusal_;
  bool refused_own_flag_ = false;
};

TEST_F(Framework, HooksRunInOrderAndTheFirstErrorEnds) {
  const Outcome ok = Execute(
      root_, {"ls", "pd", "7", "--daemon-port", "0x10", "-qa", "--name=a,b", "--name", "c"});
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.command, noun_);
  EXPECT_EQ(calls_, (std::vector<std::string>{"root.persistent_pre_run", "pd.pre_run", "pd.run",
                                              "pd.persistent_post_run"}));
  // Flags and their values are gone from the arguments; only the drive id is left.
  EXPECT_EQ(args_, (Args{"7"}));
  EXPECT_EQ(port_, 16);  // persistent flag after the noun, base detected
  EXPECT_TRUE(quiet_ && all_);
  EXPECT_EQ(names_, (std::vector<std::string>{"a", "b", "c"}));  // the default is replaced

  // The fixture appends to the log, so it must be emptied before a second run on the same tree.
  calls_.clear();
  fail_at_ = "pd.pre_run";
  // A boolean flag between verb and noun must not swallow "pd" as its value, and "--" itself must
  // not reach the arguments.
  const Outcome failed = Execute(root_, {"list", "--verbosity", "pd", "--", "-5"});
  EXPECT_EQ(failed.error->code(), 9u);
  // The failing hook is the last one logged: neither run nor the post-run hook follows.
  EXPECT_EQ(calls_, (std::vector<std::string>{"root.persistent_pre_run", "pd.pre_run"}));
  EXPECT_EQ(args_, (Args{"-5"}));
  EXPECT_TRUE(verbose_);
}

TEST_F(Framework, NegativeNumbersAreArgumentsUnlessDigitsAreShorthands) {
  EXPECT_FALSE(Execute(root_, {"ls", "pd", "-7", "-q", "-12"}).error);
  EXPECT_EQ(args_, (Args{"-7", "-12"}));
  EXPECT_TRUE(quiet_);
  // Only a whole number counts as an argument; the trailing letter makes this a flag word again.
  EXPECT_TRUE(Execute(root_, {"ls", "pd", "-7x"}).error);  // still a shorthand word

  bool two = false;
  // The flag writes to a local variable, so the tree must not be run once this test returns.
  noun_->Flags().Bool(&two, "two", '2', false, "two");
  // The shorthand '2' changes how "-7" is read too: one digit shorthand is enough to make digit
  // words flags.
  const Outcome o = Execute(root_, {"ls", "pd", "-7"});
  ASSERT_TRUE(o.error);
  EXPECT_EQ(refusal_.text, "unknown shorthand flag: '7' in -7");
}

TEST_F(Framework, VerbWithoutRunAnswersHelpForMissingOrUnknownNoun) {
  // A missing noun, an unknown noun, and a help request on a noun that can run.
  for (const Args& args : {Args{"list"}, Args{"list", "nothing"}, Args{"list", "pd", "--help"}}) {
    testing::internal::CaptureStdout();
    const Outcome o = Execute(root_, args);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(o.error);
    // Not even the root's persistent hook may run when help is the answer.
    EXPECT_TRUE(calls_.empty());
    EXPECT_NE(out.find("Usage:"), std::string::npos);
  }
  const std::string help = verb_->HelpText();
  EXPECT_NE(help.find("physical_drive"), std::string::npos);
  // The word must be absent from the whole help text, so new root help wording containing "test"
  // would fail here.
  EXPECT_EQ(root_.HelpText().find("test"), std::string::npos);      // hidden command
  EXPECT_EQ(noun_->UsageText().find("secret"), std::string::npos);  // hidden flag
  EXPECT_NE(noun_->UsageText().find("prog list physical_drive <id> [flags]"), std::string::npos);
}

TEST_F(Framework, FlagErrorsTellOwnFlagsFromInherited) {
  struct Case {
    Args args;
    std::string text;
    // Whether the refusal came from an integer conversion, and whether the flag belongs to the
    // command that was run.
    bool integer, own;
  };
  // The port flag is declared on the root, so it is refused as not the noun's own. A failed
  // boolean conversion does not count as an integer one.
  const Case cases[] = {
      {{"ls", "pd", "-n", "x"},
       "invalid argument \"x\" for \"-n, --dg-id\" flag: ParseInt: parsing \"x\": invalid syntax",
       true,
       true},
      {{"ls", "pd", "--daemon-port", "x"},
       "invalid argument \"x\" for \"--daemon-port\" flag: ParseInt: parsing \"x\": invalid syntax",
       true,
       false},
      {{"ls", "pd", "--nope"}, "unknown flag: --nope", false, false},
      {{"ls", "pd", "-qz"}, "unknown shorthand flag: 'z' in -qz", false, false},
      {{"ls", "pd", "--dg-id"}, "flag needs an argument: --dg-id", false, true},
      {{"ls", "pd", "-n"}, "flag needs an argument: 'n' in -n", false, true},
      {{"ls", "pd", "--quiet=maybe"},
       "invalid argument \"maybe\" for \"-q, --quiet\" flag: ParseBool: parsing \"maybe\": invalid "
       "syntax",
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The hook writes this only on a refusal, so a value from the previous case could otherwise
    // remain.
    refused_own_flag_ = false;
    const Outcome o = Execute(root_, c.args);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code(), 3u);
    EXPECT_EQ(refusal_.text, c.text);
    EXPECT_EQ(refusal_.integer_conversion, c.integer);
    EXPECT_EQ(refused_own_flag_, c.own);
    // Flags are refused before the first hook runs.
    EXPECT_TRUE(calls_.empty());
  }
}

TEST_F(Framework, CompletionAnswers) {
  // The answer encodes what the hook was given: the number of finished arguments, then the word
  // being typed.
  noun_->completion = [](Command&, const Args& args, const std::string& typed) {
    return common::Completion{{"done:" + std::to_string(args.size()) + typed},
                              common::kCompNoSpace};
  };
  const common::Completion verbs = CompleteWords(root_, {""});
  EXPECT_EQ(verbs.candidates, (std::vector<std::string>{"list"}));  // hidden ones left out
  // The alias leads to the verb, but the noun is offered by its full name without "<id>".
  EXPECT_EQ(CompleteWords(root_, {"ls", ""}).candidates,
            (std::vector<std::string>{"physical_drive"}));
  const common::Completion hook = CompleteWords(root_, {"ls", "pd", "--quiet", "3", "x"});
  // One argument, "3", and the typed "x"; "--quiet" is not counted.
  EXPECT_EQ(hook.candidates, (std::vector<std::string>{"done:1x"}));
  EXPECT_EQ(hook.directive, common::kCompNoSpace);
  const common::Completion flags = CompleteWords(root_, {"ls", "pd", "--d"});
  // The noun's own flag comes before the inherited one, each with its description after a tab.
  EXPECT_EQ(flags.candidates,
            (std::vector<std::string>{"--dg-id\tdrive group", "--daemon-port\tport"}));
  // The word being completed is the value of "--dg-id", whereas an unknown flag before it gives
  // the error directive.
  EXPECT_EQ(CompleteWords(root_, {"ls", "pd", "--dg-id", ""}).directive, common::kCompDefault);
  EXPECT_EQ(CompleteWords(root_, {"ls", "pd", "--bad", ""}).directive, common::kCompError);
  EXPECT_NE(BashCompletionScript(root_).find("complete -F __prog_complete prog"),
            std::string::npos);
  EXPECT_NE(ZshCompletionScript(root_).find("#compdef prog"), std::string::npos);
  // With true the script must call the completion command that gives descriptions, and never the
  // variant without them.
  EXPECT_NE(FishCompletionScript(root_, true).find(" __complete "), std::string::npos);
  EXPECT_EQ(FishCompletionScript(root_, true).find("__completeNoDesc"), std::string::npos);
}

}  // namespace
}  // namespace dravoctl::cli
