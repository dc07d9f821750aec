// Argument parsers and checks of pkg/common: id lists, sizes, prefixes, attribute tables.
#include <gtest/gtest.h>

#include "client/pkg/common/arg_checks.h"
#include "client/pkg/common/attributes.h"
#include "client/pkg/common/id_ranges.h"
#include "client/pkg/common/number_parse.h"
#include "client/pkg/common/printable_text.h"
#include "client/pkg/common/size_text.h"
#include "client/pkg/common/utf8_text.h"

namespace dravoctl::common {
namespace {

using Ids = std::vector<std::uint32_t>;

// Tables of inputs and expected outcomes drive the shared argument parsers, text formatters and
// attribute checks, with no server or client process involved. The table tests keep a local array
// of rows, call the function under test on each row and compare the result; where a message is
// expected, its exact wording counts, so a reworded error fails as surely as a wrong number.
// Parsers return a Result whose value is compared once ok() holds, while the plain checks return a
// string that is empty on success. Apart from the attribute test, which changes its table as it
// goes, the checks do not depend on their order.
struct IdCase {
  std::vector<std::string> args;
  std::uint32_t min, max;
  Ids ids;
  std::string error;  // empty: accepted
};

// The first three rows reach the same ids from different splits: ranges, commas and separate
// arguments. A reversed range or one that crosses a bound is reported as a whole range, a lone id
// outside the bounds as "Out of range", and text that is no number with the ParseInt message. "1,"
// fails because its comma leaves an empty last item, hence the empty quotes in its error.
TEST(IdLists, ExpandRangeIdListArgsTable) {
  const IdCase cases[] = {
      {{"0-2", "1,5"}, 0, 31, {0, 1, 2, 5}, ""},
      {{"0-2,5"}, 0, 31, {0, 1, 2, 5}, ""},
      {{"0", "1", "2", "5"}, 0, 31, {0, 1, 2, 5}, ""},
      {{"0", "0-1"}, 0, 31, {0, 1}, ""},
      {{"3-1"}, 0, 31, {}, "Invalid ID range: Min=0, Max=31, Input=3-1"},
      {{"0-32"}, 0, 31, {}, "Invalid ID range: Min=0, Max=31, Input=0-32"},
      {{"40"}, 0, 31, {}, "Out of range: Min=0, Max=31, Input=40"},
      {{"-1"}, 0, 31, {}, "Out of range: Min=0, Max=31, Input=-1"},
      {{"x"}, 0, 31, {}, "ParseInt: parsing \"x\": invalid syntax"},
      {{"1,"}, 0, 31, {}, "ParseInt: parsing \"\": invalid syntax"},
  };
  for (const IdCase& c : cases) {
    // Names the row in a failure. It needs at least one argument in every row.
    SCOPED_TRACE(c.args[0]);
    const Result<IdList> r = ExpandRangeIdListArgs(c.args, c.min, c.max);
    // An accepted row compares "" with its empty error, so this one line checks both the verdict
    // and the wording.
    EXPECT_EQ(r.ok() ? "" : r.error->message(), c.error);
    if (r.ok()) {
      EXPECT_EQ(r.value, c.ids);
    }
    if (!r.ok()) {
      EXPECT_FALSE(r.error->is_status());  // exit code 2 when returned unchanged
    }
  }
  // Within one list duplicates stay; across arguments they go.
  EXPECT_EQ(ExpandRangeIdList("1,1", 0, 31).value, (Ids{1, 1}));
}

// The same arguments go through the signed and the unsigned member, which take no bounds from the
// caller: the messages show 0 to 2147483647 and 0 to 4294967295. So 2147483648-2147483649 is
// refused by the first and gives two ids in the second. Text that is neither an id nor a range
// comes back whole as the error message.
TEST(IdLists, ParseRangedStrFamilies) {
  // An empty error means that member accepts the row, and the ids beside it are then compared.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::int32_t> int32_ids;
    std::string int32_error;
    Ids uint32_ids;
    std::string uint32_error;
  };
  const Case cases[] = {
      // A reversed range is refused, as ExpandRangeId refuses it, never taken for no ids.
      {{"3-1"}, {}, "Invalid ID range: Min=0, Max=2147483647, Input=3-1", {},
       "Invalid ID range: Min=0, Max=4294967295, Input=3-1"},
      {{"0", "3-1"}, {}, "Invalid ID range: Min=0, Max=2147483647, Input=3-1", {},
       "Invalid ID range: Min=0, Max=4294967295, Input=3-1"},
      {{"1-3", "2", "5"}, {1, 2, 3, 5}, "", {1, 2, 3, 5}, ""},
      {{"x1-3"}, {}, "x1-3", {}, "x1-3"},  // a range is the whole argument
      {{"vd1-3"}, {}, "vd1-3", {}, "vd1-3"},
      {{"1-3x"}, {}, "1-3x", {}, "1-3x"},
      {{"1-2-3"}, {}, "1-2-3", {}, "1-2-3"},
      {{"-4"}, {-4}, "", {}, "-4"},  // a sign only for the signed member
      {{"abc"}, {}, "abc", {}, "abc"},
      {{"0-1023"}, {}, "", {}, ""},              // filled below: 1024 ids are accepted
      {{"0-1024"}, {}, "Invalid ID range: Min=0, Max=2147483647, Input=0-1024", {},
       "Invalid ID range: Min=0, Max=4294967295, Input=0-1024"},  // 1025 ids are too many
      {{"0-2147483647"}, {}, "Invalid ID range: Min=0, Max=2147483647, Input=0-2147483647", {},
       "Invalid ID range: Min=0, Max=4294967295, Input=0-2147483647"},
      {{"2147483648-2147483649"}, {}, "Invalid ID range: Min=0, Max=2147483647, Input=2147483648-2147483649",
       {2147483648u, 2147483649u}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const auto s = ParseRangedStr2Int32(c.args);
    const auto u = ParseRangedStr2Uint32(c.args);
    EXPECT_EQ(s.ok() ? "" : s.error->message(), c.int32_error);
    EXPECT_EQ(u.ok() ? "" : u.error->message(), c.uint32_error);
    // This row is checked by count instead of spelling out 1024 ids. The continue is needed: its
    // id lists are empty and would not match below.
    if (c.args[0] == "0-1023") {
      EXPECT_EQ(s.value.size(), 1024u);
      EXPECT_EQ(u.value.size(), 1024u);
      continue;
    }
    // Each member has its own guard because a row can pass in one and fail in the other, as "-4"
    // does.
    if (s.ok()) {
      EXPECT_EQ(s.value, c.int32_ids);
    }
    if (u.ok()) {
      EXPECT_EQ(u.value, c.uint32_ids);
    }
  }
}

// What follows the prefix is expanded as an id list, and the prefix is put before each id: "0-2,5"
// becomes four paths. A rest that is no id list, such as "0n1", leaves the argument as typed, and
// so does a missing prefix, even with a dash in the text.
TEST(IdLists, ExpandRangeArgNamesOneDevicePerId) {
  const std::vector<std::string> nvme = {"/dev/nvme"};
  EXPECT_EQ(ExpandRangeArg(nvme, "/dev/nvme0-2,5", 0, 127).value,
            (std::vector<std::string>{"/dev/nvme0", "/dev/nvme1", "/dev/nvme2", "/dev/nvme5"}));
  EXPECT_EQ(ExpandRangeArg(nvme, "/dev/nvme0n1", 0, 127).value,
            (std::vector<std::string>{"/dev/nvme0n1"}));
  EXPECT_EQ(ExpandRangeArg(nvme, "nqn.a-1", 0, 127).value, (std::vector<std::string>{"nqn.a-1"}));
  // A well-formed list outside the bounds is an error and is not passed through like "0n1". The
  // message quotes the part after the prefix, not the path.
  EXPECT_EQ(ExpandRangeArg(nvme, "/dev/nvme0-200", 0, 127).error->message(),
            "Invalid ID range: Min=0, Max=127, Input=0-200");
  EXPECT_EQ(ExpandRangeArg(nvme, "/dev/nvme200", 0, 127).error->message(),
            "Out of range: Min=0, Max=127, Input=200");
}

// The text's own prefix picks the base: 0x, 0b, 0o, or a bare leading 0 for octal. So "017" is 15,
// and "09" is a syntax error because 9 is no octal digit.
TEST(Numbers, BaseDetectionAndRefusals) {
  struct Case {
    const char* text;
    std::int64_t value;
    const char* error;
  };
  const Case cases[] = {
      {"50056", 50056, ""},
      {"0x10", 16, ""},
      {"0b101", 5, ""},
      {"0o17", 15, ""},
      {"017", 15, ""},
      {"-0x10", -16, ""},
      {"2147483647", 2147483647, ""},
      {"-2147483648", -2147483648LL, ""},
      {"2147483648", 0, "ParseInt: parsing \"2147483648\": value out of range"},
      {"x", 0, "ParseInt: parsing \"x\": invalid syntax"},
      {"09", 0, "ParseInt: parsing \"09\": invalid syntax"},
      {"", 0, "ParseInt: parsing \"\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Base 0 asks for detection by prefix. The width of 32 sets the range although the result type
    // has 64 bits, so 2147483648 is out of range.
    const Result<std::int64_t> r = ParseSigned(c.text, 0, 32);
    EXPECT_EQ(r.ok() ? "" : r.error->message(), c.error);
    if (r.ok()) {
      EXPECT_EQ(r.value, c.value);
    }
  }
  // A sign is a syntax error for the unsigned parser, so "-1" cannot turn into a large number.
  EXPECT_EQ(ParseUnsigned("-1", 10, 32).error->message(),
            "ParseUint: parsing \"-1\": invalid syntax");
}

// Units with an "i" count in powers of 1024, the others in powers of 1000: 99MiB is 99 * 1048576 =
// 103809024, 100MB is 100 * 1000000. Letter case and a space before the unit do not matter, a bare
// number is bytes, and a fraction of a byte is dropped, as in "1,000,000.5".
TEST(Sizes, ParserTable) {
  struct Case {
    const char* text;
    std::uint64_t bytes;
    bool ok;
  };
  // The top of the range matters too: 2 EiB is 2^61 and fits, while 20 EiB exceeds 2^64 - 1 and
  // has to be refused, not wrapped.
  const Case cases[] = {
      {"100MiB", 104857600, true},
      {"100MB", 100000000, true},
      {"99MiB", 103809024, true},
      {"1,000 kb", 1000000, true},
      {"1.5 GiB", 1610612736, true},
      {"10g", 10000000000, true},
      {"500GB", 500000000000, true},
      {"7", 7, true},
      {"0", 0, true},
      {"8 B", 8, true},
      {"2 EiB", 2305843009213693952ULL, true},
      {"x", 0, false},
      {"10 zb", 0, false},
      {"1.2.3", 0, false},
      {"", 0, false},
      {"20 EiB", 0, false},
      // commas mark thousands of the whole part, or are not there at all
      {"1,000,000.5", 1000000, true},
      {"12,345 kb", 12345000, true},
      {"1,5GB", 0, false},
      {"1,,2", 0, false},
      {"100,", 0, false},
      {",100MB", 0, false},
      {"1,0,0MB", 0, false},
      {"1234,567", 0, false},
      {"1.000,5", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<std::uint64_t> r = ParseSize(c.text);
    EXPECT_EQ(r.ok(), c.ok);
    if (r.ok()) {
      EXPECT_EQ(r.value, c.bytes);
    }
  }
}

// Below 1000 the bytes are exact; above, a scaled number under 10 gets one decimal and a larger
// one none. 1550 is 1.55, shown as 1.6 kB, and 99949 is 99.949, which rounds up to 100 kB.
TEST(Sizes, TextTable) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {9, "9 B"},
      {10, "10 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {1550, "1.6 kB"},
      {99949, "100 kB"},
      {104857600, "105 MB"},
      {1'600'321'314'816, "1.6 TB"},
      {15'360'000'000'000, "15 TB"},
      {18446744073709551615ULL, "18 EB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(SizeText(bytes), text) << bytes;
  // The same rule in steps of 1024: 1023 is still bytes and 1024 the first KiB. 1600321314816 /
  // 2^40 is about 1.46, so it reads 1.5 TiB here and 1.6 TB above.
  const std::pair<std::uint64_t, std::string> binary[] = {
      {9, "9 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {2ull << 30, "2.0 GiB"},
      {1'600'321'314'816, "1.5 TiB"}, {18446744073709551615ULL, "16 EiB"}};
  for (const auto& [bytes, text] : binary) EXPECT_EQ(BinarySizeText(bytes), text) << bytes;
}

// On a terminal a control shows as "?"; in the log it is escaped.
TEST(PrintableTexts, ControlCharactersBecomeQuestionMarksOrEscapes) {
  // A two-byte C1 control counts as one character for the terminal, "?", while the log spells out
  // both bytes. The literals are split, as in "\x9b" "1", because a hex escape would otherwise
  // take the digit as part of itself. The row with a NUL passes its length, 7, since the text
  // would end at the NUL without it.
  struct Case {
    std::string in, out, escaped;
  };
  const Case cases[] = {
      {"Sim NVMe", "Sim NVMe", "Sim NVMe"},
      {"a\x1b[2Jb", "a?[2Jb", "a\\x1b[2Jb"},  // C0: escape
      {std::string("n\0q\tn\r\x7f", 7), "n?q?n??", "n\\x00q\\tn\\r\\x7f"},  // NUL, tab, return, delete
      {"1\n[FATAL] forged", "1?[FATAL] forged", "1\\n[FATAL] forged"},  // a forged log line
      {"S\xc2\x9b" "1", "S?1", "S\\xc2\\x9b1"},                       // C1 in UTF-8: CSI
      {"S\x9b" "1", "S?1", "S\\x9b1"},                                 // a lone C1 byte
      {"\xc2\xa0\xc3\xa9\xe2\x82\xac", "\xc2\xa0\xc3\xa9\xe2\x82\xac",
       "\xc2\xa0\xc3\xa9\xe2\x82\xac"},                     // UTF-8 kept
      {"\xe9t\xe9", "\xe9t\xe9", "\xe9t\xe9"},  // Latin-1 letters are no controls
      {"C:\\x", "C:\\x", "C:\\x"},            // a backslash stays as typed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PrintableText(c.in), c.out) << c.in;
    EXPECT_EQ(LoggedText(c.in), c.escaped) << c.in;
  }
}

// What the server's messages cannot carry is told before it is sent, and shown escaped.
TEST(Utf8Texts, OnlyWellFormedSequencesPass) {
  struct Case {
    std::string in, shown;  // shown empty: UTF-8
  };
  // Several refused rows have the right shape and fail by value: \xe0\x80\xaf is three bytes long
  // but encodes "/", \xed\xa0\x80 is U+D800, and \xf4\x90\x80\x80 is U+110000, one past the last
  // code point.
  const Case cases[] = {
      {"nqn.2024-01.com.dravo:sim-nvme-0", ""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91\xf4\x8f\xbf\xbf", ""},  // 2, 3, 4 bytes, U+10FFFF
      {"nqn.\xff", "nqn.\\xff"},
      {"cl\xe9", "cl\\xe9"},                      // Latin-1
      {"\xc0\xaf", "\\xc0\\xaf"},                // overlong "/"
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},      // overlong, three bytes
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},      // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      {"a\xe2\x82", "a\\xe2\\x82"},              // cut short
      {"\x1b\xff", "?\\xff"},                     // controls as PrintableText shows them
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    // The shown text doubles as the verdict: when it is empty, IsUtf8 has to be true and CheckUtf8
    // has to return nothing.
    EXPECT_EQ(IsUtf8(c.in), c.shown.empty());
    EXPECT_EQ(CheckUtf8("GUID", c.in), c.shown.empty() ? "" : "GUID is not UTF-8 text: " + c.shown);
  }
}

// Each count check is tried on both sides of its limit or with a wrong count, and returns "" when
// satisfied. Prefixes are compared with letter case, so "NQN.y" fails where "nqn.x" passes, and
// the message names the failing value.
TEST(ArgChecks, CountsPrefixesAndGuids) {
  EXPECT_EQ(MinArgs({}, 1), "Requires at least 1 argument(s)");
  EXPECT_EQ(MinArgs({"a"}, 1), "");
  EXPECT_EQ(ExactArgs({"a"}, 2), "Requires exactly 2 argument(s)");
  EXPECT_EQ(NoArgs({"a"}), "Requires no argument");
  EXPECT_EQ(MaxArgs({"a", "b"}, 1), "Requires at most 1 argument(s)");
  EXPECT_EQ(MaxArgs({"a"}, 1), "");
  EXPECT_EQ(CheckValidPrefix({"nqn."}, {"nqn.x", "NQN.y"}),
            "Invalid prefix: NQN.y (Expects: [nqn.])");
  EXPECT_EQ(CheckValidPrefix({"nqn.", "/dev/sd"}, {"/dev/sda"}), "");
  EXPECT_TRUE(IsValidGUID("t10.x"));
  EXPECT_FALSE(IsValidGUID("NAA.x"));
}

TEST(Attributes, ValuesChecksHelpAndCompletion) {
  // The value is a comma list of ids and ranges, held against an inclusive "min...max": 5 fits
  // 0...7 but not 0...4.
  EXPECT_TRUE(IsValidVal("0-3,5", "0...7"));
  EXPECT_FALSE(IsValidVal("0-3,5", "0...4"));
  EXPECT_FALSE(IsValidVal("0,,1", "0...7"));
  // Every number here lies within 0 to 7, so these values fail by their form alone.
  for (const char* value : {"1-", "-1", "1,", "0-3-5", " 1"})
    EXPECT_FALSE(IsValidVal(value, "0...7")) << value;
  EXPECT_FALSE(IsValidVal("1", "0...7...9"));
  EXPECT_FALSE(IsValidVal(std::string(30000, '1'), "0...7"));  // no crash on a long value
  EXPECT_TRUE(IsValidVal("on", "on"));

  // ReplaceExistIDs changes this table in place further down, and the completion calls after it
  // work on the changed table. The names are listed in sorted order in messages, whatever order
  // they are entered in.
  AttrTable table = {{"rebuild_speed", {"low", "high"}}, {"hotspare", {"<DG_ID>", "none"}}};
  EXPECT_EQ(CheckValidAttr(table, {"rebuild_speed", "high"}), "");
  EXPECT_EQ(CheckValidAttr(table, {"rebuild_speed", "max"}),
            "Invalid rebuild_speed value: max (Expects: [low high])");
  EXPECT_EQ(CheckValidAttr(table, {"colour", "x"}),
            "Unknown attribute: colour (Expects: [hotspare rebuild_speed])");
  // The names come out sorted, with an empty line between attributes, and further values are
  // indented to the column of the first.
  EXPECT_EQ(GenerateValidAttrStr({{"speed", {"low", "high"}}, {"led", {"on"}}}),
            "\n<Attribute> <Value>:\n  led: on\n\n  speed: low\n         high\n");

  // The "<DG_ID>" entry gives way to the ids of the second argument, placed after "none". The 7 of
  // the third does not turn up in the result.
  ReplaceExistIDs(table, {"0", "2"}, {"7"});
  EXPECT_EQ(table["hotspare"], (std::vector<std::string>{"none", "0", "2"}));

  // The words before the cursor decide what is completed: none gives attribute names, one gives
  // that attribute's values, and two give nothing.
  EXPECT_EQ(CompleteValidAttr(table, {}, "re").candidates,
            (std::vector<std::string>{"rebuild_speed"}));
  const Completion values = CompleteValidAttr(table, {"rebuild_speed"}, "h");
  EXPECT_EQ(values.candidates, (std::vector<std::string>{"high"}));
  EXPECT_EQ(values.directive, kCompNoSpace);
  EXPECT_EQ(CompleteValidAttr(table, {"rebuild_speed"}, "").directive, kCompNoFileComp);
  EXPECT_TRUE(CompleteValidAttr(table, {"rebuild_speed", "low"}, "").candidates.empty());

  // The remaining order is not kept: the last element, "d", takes the place of the removed "b". A
  // name that is not in the list, such as "x", is ignored.
  EXPECT_EQ(RemoveExistArgs({"a", "b", "c", "d"}, {"b", "x"}),
            (std::vector<std::string>{"a", "d", "c"}));
}

}  // namespace
}  // namespace dravoctl::common
