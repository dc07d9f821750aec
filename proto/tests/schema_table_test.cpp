// The compiled schema against the checked-in table of every import, message, field, enum value
// and method (tests/schema_rows.tsv). A wrong name, number, type, label or oneof, a missing or
// an extra row, and a row out of declaration order each fail with the row named.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace pb = google::protobuf;

// Names as they are registered in the descriptor pool, without a directory. The order of this list
// does not affect the result, because each row's group starts with its file name.
const std::vector<std::string> kSchemaFiles = {
    "dravoapi_public.proto",         "dravoapi_private.proto",
    "dravoapi_async.proto",          "dravoapi_public_service.proto",
    "dravoapi_private_service.proto", "dravoapi_async_service.proto",
};

// One row: its kind, the group whose declaration order it belongs to, and its text.
struct Row {
  // One of "import", "message", "field", "enum", "value" or "method" for rows made by Collector;
  // expect_same selects rows by it.
  std::string kind;
  std::string group;
  // All columns joined by tabs, the kind included. Two rows are the same exactly when these texts
  // are equal.
  std::string text;
};

// An empty column between two tabs is kept, but one after a final tab is not: "a\t\tb" gives three
// columns, "a\t" gives one.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> cols;
  std::stringstream in(line);
  std::string col;
  while (std::getline(in, col, '\t')) cols.push_back(col);
  return cols;
}

std::string join_tabs(const std::vector<std::string>& cols) {
  std::string out;
  for (const auto& c : cols) out += (out.empty() ? "" : "\t") + c;
  return out;
}

// Messages are ordered among their siblings: top-level ones per file, nested ones per parent.
std::string message_group(const std::string& file, const std::string& name) {
  // Nested names carry their parents: "A.B.C" in file f belongs to group "f:A.B", "A" to group
  // "f".
  auto dot = name.rfind('.');
  return dot == std::string::npos ? file : file + ":" + name.substr(0, dot);
}

// The group of a row follows from its columns: everything but the item's own name and values.
Row make_row(const std::vector<std::string>& cols) {
  // The checked at makes a row with too few columns throw instead of reading past the vector.
  const std::string& kind = cols.at(0);
  // Imports and enums keep the bare file as their group. Nested enums are therefore ordered
  // together with top-level ones, and the table must list them in the order Collector meets them.
  std::string group = cols.at(1);
  if (kind == "message") group = message_group(cols.at(1), cols.at(2));
  // A field row "field, f, Msg, id, ..." gets group "f:Msg", so fields are compared in order
  // within their own message.
  if (kind == "field" || kind == "value" || kind == "method") group += ":" + cols.at(2);
  return {kind, group, join_tabs(cols)};
}

// Reads the expected rows, skipping blank lines and lines that start with '#'. The check is an
// EXPECT because ASSERT cannot be used in a function that returns a value; an unreadable file
// gives no rows, and expect_same then fails on the empty table.
std::vector<Row> load_table() {
  std::ifstream in(DRAVO_SCHEMA_ROWS);
  EXPECT_TRUE(in.good()) << "cannot read " << DRAVO_SCHEMA_ROWS;
  std::vector<Row> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    rows.push_back(make_row(split_tabs(line)));
  }
  return rows;
}

// Searching backwards from position 0 can match only at the start, which makes this a prefix test.
// A name from another package keeps its package, so it cannot be mistaken for one of dvapi's.
std::string short_name(const std::string& full_name) {
  const std::string prefix = "dvapi.";
  return full_name.rfind(prefix, 0) == 0 ? full_name.substr(prefix.size()) : full_name;
}

// Message and enum fields are named by the type they refer to; for the rest type_name gives the
// proto keyword, such as "uint32".
std::string type_of(const pb::FieldDescriptor* f) {
  if (f->message_type()) return short_name(f->message_type()->full_name());
  if (f->enum_type()) return short_name(f->enum_type()->full_name());
  return f->type_name();
}

std::string label_of(const pb::FieldDescriptor* f) {
  // Has to be asked first: a map field is also repeated in its descriptor.
  if (f->is_map()) return "map";
  return f->is_repeated() ? "repeated" : "singular";
}

std::string field_type_of(const pb::FieldDescriptor* f) {
  if (!f->is_map()) return type_of(f);
  // A map field is stored as a repeated synthetic entry message with a key and a value field.
  // Taking the types from there restores the declared form, such as "map<int32,string>".
  const pb::Descriptor* entry = f->message_type();
  return "map<" + type_of(entry->map_key()) + "," + type_of(entry->map_value()) + ">";
}

std::string streaming_of(const pb::MethodDescriptor* m) {
  // The two-way case must come first, or it would be reported as client streaming.
  if (m->client_streaming() && m->server_streaming()) return "bidi_streaming";
  if (m->client_streaming()) return "client_streaming";
  return m->server_streaming() ? "server_streaming" : "unary";
}

// Turns file descriptors into rows in declaration order, going depth first: a message's own row,
// its fields, its nested messages, then its nested enums. Rows pass through the same make_row as
// the table's, so both sides get their group and text by one rule.
class Collector {
 public:
  std::vector<Row> rows;

  void file(const pb::FileDescriptor* fd) {
    const std::string& name = fd->name();
    // dependency lists every import, public ones included, and public_dependency just the public
    // subset, so membership in this set decides the last column.
    std::set<const pb::FileDescriptor*> public_deps;
    for (int i = 0; i < fd->public_dependency_count(); ++i)
      public_deps.insert(fd->public_dependency(i));
    for (int i = 0; i < fd->dependency_count(); ++i) {
      const pb::FileDescriptor* dep = fd->dependency(i);
      add({"import", name, dep->name(), public_deps.count(dep) ? "public" : "plain"});
    }
    for (int i = 0; i < fd->message_type_count(); ++i) message(name, fd->message_type(i));
    for (int i = 0; i < fd->enum_type_count(); ++i) enumeration(name, fd->enum_type(i));
    for (int i = 0; i < fd->service_count(); ++i) service(name, fd->service(i));
  }

 private:
  void add(const std::vector<std::string>& cols) { rows.push_back(make_row(cols)); }

  void message(const std::string& file, const pb::Descriptor* d) {
    const std::string name = short_name(d->full_name());
    add({"message", file, name});
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      // For a field declared optional this would be the synthetic oneof protobuf makes for it;
      // expect_plain refuses such fields separately.
      const pb::OneofDescriptor* oneof = f->containing_oneof();
      add({"field", file, name, f->name(), std::to_string(f->number()), field_type_of(f),
           label_of(f), oneof ? oneof->name() : "-"});
    }
    for (int i = 0; i < d->nested_type_count(); ++i) {
      const pb::Descriptor* nested = d->nested_type(i);
      // Map entry messages are skipped because field_type_of has already written them into the
      // field's type.
      if (!nested->options().map_entry()) message(file, nested);
    }
    for (int i = 0; i < d->enum_type_count(); ++i) enumeration(file, d->enum_type(i));
  }

  void enumeration(const std::string& file, const pb::EnumDescriptor* e) {
    const std::string name = short_name(e->full_name());
    add({"enum", file, name});
    for (int i = 0; i < e->value_count(); ++i)
      add({"value", file, name, e->value(i)->name(), std::to_string(e->value(i)->number())});
  }

  // A service has no row of its own; its name appears in the rows of its methods.
  void service(const std::string& file, const pb::ServiceDescriptor* s) {
    for (int i = 0; i < s->method_count(); ++i) {
      const pb::MethodDescriptor* m = s->method(i);
      add({"method", file, s->name(), m->name(), short_name(m->input_type()->full_name()),
           short_name(m->output_type()->full_name()), streaming_of(m)});
    }
  }
};

std::vector<Row> compiled_rows() {
  Collector c;
  for (const auto& name : kSchemaFiles) {
    const pb::FileDescriptor* fd = pb::DescriptorPool::generated_pool()->FindFileByName(name);
    // A file absent from the pool is reported and passed over, so the rows of the others are still
    // gathered and compared.
    EXPECT_NE(fd, nullptr) << name << " is not registered under its bare name";
    if (fd) c.file(fd);
  }
  return c.rows;
}

std::vector<Row> of_kind(const std::vector<Row>& rows, const std::string& kind) {
  std::vector<Row> out;
  std::copy_if(rows.begin(), rows.end(), std::back_inserter(out),
               [&](const Row& r) { return r.kind == kind; });
  return out;
}

// The groups are sorted by name, but the texts in each keep the order of the input, which is what
// the order check compares.
std::map<std::string, std::vector<std::string>> by_group(const std::vector<Row>& rows) {
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& r : rows) groups[r.group].push_back(r.text);
  return groups;
}

// Loads both row lists once for the whole suite. The tests share them through static pointers and
// only read them, so the order in which the tests run does not matter.
class SchemaTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    table_ = new std::vector<Row>(load_table());
    compiled_ = new std::vector<Row>(compiled_rows());
  }
  static void TearDownTestSuite() {
    delete table_;
    delete compiled_;
  }

  // Every row of the kind in both, then the same order within each group.
  static void expect_same(const std::string& kind) {
    const auto want = of_kind(*table_, kind);
    const auto got = of_kind(*compiled_, kind);
    ASSERT_FALSE(want.empty()) << "the table has no " << kind << " rows";
    // Multisets keep duplicates, so a row listed twice in the table but compiled once is a
    // difference too. A field renumbered from 3 to 4 is reported twice, once from each side.
    std::multiset<std::string> want_set, got_set;
    for (const auto& r : want) want_set.insert(r.text);
    for (const auto& r : got) got_set.insert(r.text);
    bool same = true;
    for (const auto& text : want_set)
      if (got_set.count(text) != want_set.count(text)) {
        ADD_FAILURE() << "in the table, not in the compiled schema: " << text;
        same = false;
      }
    for (const auto& text : got_set)
      if (want_set.count(text) != got_set.count(text)) {
        ADD_FAILURE() << "in the compiled schema, not in the table: " << text;
        same = false;
      }
    // The order check relies on both sides holding the same rows. Equal texts give equal groups,
    // so each pair of lists below has the same length, and diff.second can be read whenever
    // diff.first is not at the end.
    if (!same) return;
    auto want_groups = by_group(want);
    for (const auto& [group, texts] : by_group(got)) {
      const auto& expected = want_groups[group];
      // Stops at the first difference, so one moved row gives one message per group and not one
      // for each row it shifted.
      auto diff = std::mismatch(texts.begin(), texts.end(), expected.begin(), expected.end());
      if (diff.first != texts.end())
        ADD_FAILURE() << "declaration order differs in " << group << ": compiled has\n  "
                      << *diff.first << "\nwhere the table has\n  " << *diff.second;
    }
  }

  static std::vector<Row>* table_;
  static std::vector<Row>* compiled_;
};

std::vector<Row>* SchemaTable::table_ = nullptr;
std::vector<Row>* SchemaTable::compiled_ = nullptr;

TEST_F(SchemaTable, Imports) { expect_same("import"); }
TEST_F(SchemaTable, Messages) { expect_same("message"); }
TEST_F(SchemaTable, Fields) { expect_same("field"); }
TEST_F(SchemaTable, Enums) { expect_same("enum"); }
TEST_F(SchemaTable, EnumValues) { expect_same("value"); }
TEST_F(SchemaTable, Methods) { expect_same("method"); }

// Nothing beyond plain proto3 declarations: no options, explicit presence,
// reserved ranges or extensions, which a table of names and numbers would not show.
void expect_plain(const pb::Descriptor* d) {
  // Protobuf sets the map_entry option on these synthetic messages itself, so the check for empty
  // options would fail on every map field.
  if (d->options().map_entry()) return;
  const std::string& name = d->full_name();
  EXPECT_EQ(d->options().ByteSizeLong(), 0u) << name << " has options";
  EXPECT_EQ(d->reserved_range_count(), 0) << name << " reserves numbers";
  EXPECT_EQ(d->reserved_name_count(), 0) << name << " reserves names";
  EXPECT_EQ(d->extension_range_count(), 0) << name << " has extension ranges";
  // The full count includes the synthetic oneofs made for optional fields and the real count does
  // not, so the two differ as soon as one field is declared optional.
  EXPECT_EQ(d->real_oneof_decl_count(), d->oneof_decl_count()) << name << " has optional fields";
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    EXPECT_EQ(f->options().ByteSizeLong(), 0u) << f->full_name() << " has options";
    EXPECT_FALSE(f->has_optional_keyword()) << f->full_name() << " is declared optional";
    // Packing applies to repeated numbers, bools and enums alone; for other fields the question
    // has no meaning.
    if (f->is_packable()) {
      EXPECT_TRUE(f->is_packed()) << f->full_name() << " is not packed";
    }
  }
  for (int i = 0; i < d->nested_type_count(); ++i) expect_plain(d->nested_type(i));
}

void expect_plain(const pb::EnumDescriptor* e) {
  EXPECT_EQ(e->options().ByteSizeLong(), 0u) << e->full_name() << " has options";
  EXPECT_EQ(e->reserved_range_count(), 0) << e->full_name() << " reserves numbers";
  for (int i = 0; i < e->value_count(); ++i) {
    EXPECT_EQ(e->value(i)->options().ByteSizeLong(), 0u) << e->value(i)->full_name();
    // A negative enum number would be sign-extended and take ten bytes on the wire.
    EXPECT_GE(e->value(i)->number(), 0) << e->value(i)->full_name() << " is negative";
  }
}

TEST(SchemaFiles, AreProto3OfPackageDvapiWithoutOptions) {
  for (const auto& name : kSchemaFiles) {
    SCOPED_TRACE(name);
    const pb::FileDescriptor* fd = pb::DescriptorPool::generated_pool()->FindFileByName(name);
    // Ends the test at the first absent file, since the lines below dereference the descriptor.
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(fd->package(), "dvapi");
    EXPECT_EQ(fd->options().ByteSizeLong(), 0u) << "file options";
    EXPECT_EQ(fd->extension_count(), 0);
    EXPECT_EQ(fd->weak_dependency_count(), 0);
    for (int i = 0; i < fd->message_type_count(); ++i) expect_plain(fd->message_type(i));
    for (int i = 0; i < fd->enum_type_count(); ++i) expect_plain(fd->enum_type(i));
    for (int i = 0; i < fd->service_count(); ++i) {
      const pb::ServiceDescriptor* s = fd->service(i);
      EXPECT_EQ(s->options().ByteSizeLong(), 0u) << s->full_name();
      for (int m = 0; m < s->method_count(); ++m)
        EXPECT_EQ(s->method(m)->options().ByteSizeLong(), 0u) << s->method(m)->full_name();
    }
  }
}

}  // namespace
