// Helpers shared by the schema tests: byte strings and hex dumps, descriptor
// lookups, messages built from text format or parsed from hex with missing
// required fields allowed, option and default values as text, and the check
// of a file's frame (imports and declaration order).
//
// Header-only; every test file pulls the names in with
// `using namespace kuv::testing::schema;` inside its anonymous namespace. The
// namespace also carries the descriptor and message types of protobuf and the
// container matchers of gMock that nearly every schema test names, so that the
// test files need no using-declarations of their own for them.

#ifndef KUV_TESTS_SCHEMAS_SCHEMA_TEST_SUPPORT_H_
#define KUV_TESTS_SCHEMAS_SCHEMA_TEST_SUPPORT_H_

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "options.pb.h"

namespace kuv::testing::schema {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::EnumValueDescriptor;
using google::protobuf::EnumValueOptions;
using google::protobuf::FieldDescriptor;
using google::protobuf::FieldOptions;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::MethodDescriptor;
using google::protobuf::Reflection;
using google::protobuf::ServiceDescriptor;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// ---------------------------------------------------------------------------
// Bytes

// A byte string from byte values, e.g. Bytes({0x08, 0x96, 0x01}).
inline std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// "08 96 01": upper-case hex, one blank between bytes.
inline std::string Hex(const std::string& bytes) {
  std::string out;
  char buf[3];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", c);
    if (!out.empty()) out += ' ';
    out += buf;
  }
  return out;
}

// The inverse of Hex; blanks are skipped.
inline std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The base-128 varint encoding of v.
inline std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// A length-delimited field (wire type 2) of the given number holding `bytes`.
inline std::string LengthDelimited(int number, std::string_view bytes) {
  return Varint((static_cast<uint64_t>(number) << 3) | 2) + Varint(bytes.size()) + std::string(bytes);
}

// Whether a file's descriptor as compiled into the library (the serialized
// FileDescriptorProto) holds a field whose options (FieldDescriptorProto field
// 8) are exactly `options`. Parsed options are re-sorted by extension number,
// so only these bytes show the order in which a field declares its options.
inline bool EmbeddedFieldOptionsAre(std::string_view embedded, const std::string& options) {
  return embedded.find(LengthDelimited(8, options)) != std::string_view::npos;
}

// A double as the stream prints it ("0.5", "1e+06").
inline std::string Double(double d) {
  std::ostringstream out;
  out << d;
  return out.str();
}

// ---------------------------------------------------------------------------
// Descriptor lookups

inline const google::protobuf::FileDescriptor* File(const std::string& name) {
  const google::protobuf::FileDescriptor* f =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name);
  EXPECT_NE(f, nullptr) << name;
  return f;
}

inline const google::protobuf::Descriptor* Type(const std::string& name) {
  const google::protobuf::Descriptor* d =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  EXPECT_NE(d, nullptr) << name;
  return d;
}

inline const google::protobuf::FieldDescriptor* Field(const google::protobuf::Descriptor* d,
                                                      const std::string& name) {
  const google::protobuf::FieldDescriptor* f = d->FindFieldByName(name);
  EXPECT_NE(f, nullptr) << d->name() << "." << name;
  return f;
}

// The field of a message type named by its full name.
inline const google::protobuf::FieldDescriptor* Field(const std::string& type, const std::string& field) {
  const google::protobuf::Descriptor* d = Type(type);
  if (d == nullptr) return nullptr;
  return Field(d, field);
}

inline const google::protobuf::FieldDescriptor* FieldOf(const google::protobuf::Descriptor* d,
                                                        const std::string& name) {
  return Field(d, name);
}

inline const google::protobuf::FieldDescriptor* FieldOf(const std::string& type,
                                                        const std::string& field) {
  const google::protobuf::FieldDescriptor* f = Type(type)->FindFieldByName(field);
  EXPECT_NE(f, nullptr) << type << "." << field;
  return f;
}

// The options of a field; the empty options when there is no such field.
inline const google::protobuf::FieldOptions& Opts(const google::protobuf::Descriptor* d,
                                                  const std::string& field) {
  const google::protobuf::FieldDescriptor* f = Field(d, field);
  return f == nullptr ? google::protobuf::FieldOptions::default_instance() : f->options();
}

inline const google::protobuf::FieldOptions& Opts(const std::string& type, const std::string& field) {
  return Opts(Type(type), field);
}

// Field numbers in declaration order.
inline std::vector<int> DeclaredNumbers(const google::protobuf::Descriptor* d) {
  std::vector<int> out;
  for (int i = 0; i < d->field_count(); ++i) out.push_back(d->field(i)->number());
  return out;
}

// The whole numbers from `from` to `to`, both included.
inline std::vector<int> Range(int from, int to) {
  std::vector<int> out;
  for (int n = from; n <= to; ++n) out.push_back(n);
  return out;
}

// Every message of the file declares its fields in number order, except the
// ones named in `out_of_order`, which declare exactly the numbers given.
inline void ExpectFieldOrder(const google::protobuf::FileDescriptor* file,
                             const std::map<std::string, std::vector<int>>& out_of_order) {
  ASSERT_NE(file, nullptr);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const google::protobuf::Descriptor* d = file->message_type(i);
    const std::vector<int> numbers = DeclaredNumbers(d);
    auto it = out_of_order.find(d->name());
    if (it != out_of_order.end()) {
      EXPECT_EQ(numbers, it->second) << d->name();
    } else {
      EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << d->name();
    }
  }
}

// Enum value numbers in declaration order.
inline std::vector<int> Numbers(const google::protobuf::EnumDescriptor* e) {
  std::vector<int> out;
  for (int i = 0; i < e->value_count(); ++i) out.push_back(e->value(i)->number());
  return out;
}

// "NAME=number ..." in declaration order.
inline std::string EnumListing(const google::protobuf::EnumDescriptor* e) {
  std::string out;
  for (int i = 0; i < e->value_count(); ++i) {
    if (i > 0) out += " ";
    out += e->value(i)->name() + "=" + std::to_string(e->value(i)->number());
  }
  return out;
}

// The numbers in [from, to] that a generated _IsValid accepts.
inline std::vector<int> ValidIn(bool (*is_valid)(int), int from, int to) {
  std::vector<int> out;
  for (int n = from; n <= to; ++n)
    if (is_valid(n)) out.push_back(n);
  return out;
}

inline bool HasHelp(const google::protobuf::FieldDescriptor* f) {
  return f->options().HasExtension(f_description);
}

// ---------------------------------------------------------------------------
// Messages

inline std::unique_ptr<google::protobuf::Message> New(const std::string& type) {
  return std::unique_ptr<google::protobuf::Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(Type(type))->New());
}

// A generated message of the named type, filled from text format; missing
// required fields are allowed so that uninitialized cases can be built.
inline std::unique_ptr<google::protobuf::Message> Make(const std::string& type,
                                                       const std::string& text) {
  std::unique_ptr<google::protobuf::Message> m = New(type);
  google::protobuf::TextFormat::Parser parser;
  parser.AllowPartialMessage(true);
  EXPECT_TRUE(parser.ParseFromString(text, m.get())) << type << " { " << text << " }";
  return m;
}

// The encoding of a message, required fields or not.
inline std::string Partial(const google::protobuf::Message& m) {
  std::string out;
  EXPECT_TRUE(m.SerializePartialToString(&out));
  return out;
}

// The encoding of a message as Hex.
inline std::string Wire(const google::protobuf::Message& m) { return Hex(Partial(m)); }

// A generated message of the named type parsed from Hex, required fields or not.
inline std::unique_ptr<google::protobuf::Message> Parse(const std::string& type, std::string_view hex) {
  std::unique_ptr<google::protobuf::Message> m = New(type);
  EXPECT_TRUE(m->ParsePartialFromString(Unhex(hex))) << type << ": " << hex;
  return m;
}

// How many fields of a message are set (ListFields: present singular fields
// and non-empty repeated ones).
inline int SetFieldCount(const google::protobuf::Message& m) {
  std::vector<const google::protobuf::FieldDescriptor*> set;
  m.GetReflection()->ListFields(m, &set);
  return static_cast<int>(set.size());
}

inline const google::protobuf::UnknownFieldSet& Unknown(const google::protobuf::Message& m) {
  return m.GetReflection()->GetUnknownFields(m);
}

// The varints kept as unknown under one field number, in arrival order.
inline std::vector<uint64_t> UnknownVarints(const google::protobuf::Message& m, int number) {
  std::vector<uint64_t> out;
  const google::protobuf::UnknownFieldSet& u = Unknown(m);
  for (int i = 0; i < u.field_count(); ++i) {
    if (u.field(i).number() == number &&
        u.field(i).type() == google::protobuf::UnknownField::TYPE_VARINT) {
      out.push_back(u.field(i).varint());
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Case tables

// A message in text format and whether it holds every required field.
struct InitCase {
  const char* type;
  std::string text;
  bool initialized;
};

// Each case's message (built with Make) is initialized exactly when the case says.
inline void ExpectInitialized(const std::vector<InitCase>& cases) {
  for (const InitCase& c : cases) {
    EXPECT_EQ(Make(c.type, c.text)->IsInitialized(), c.initialized) << c.type << " { " << c.text << " }";
  }
}

// Messages of the named types in text format, the text built up by the test.
using TextCases = std::vector<std::pair<const char*, std::string>>;

// Each message of `complete` holds every required field. Each of `incomplete`
// lacks one, and a checking parse of its (partial) encoding fails.
inline void ExpectRequiredFields(const TextCases& complete, const TextCases& incomplete) {
  for (const auto& [type, text] : complete) {
    EXPECT_TRUE(Make(type, text)->IsInitialized()) << type << " { " << text << " }";
  }
  for (const auto& [type, text] : incomplete) {
    std::unique_ptr<google::protobuf::Message> m = Make(type, text);
    EXPECT_FALSE(m->IsInitialized()) << type << " { " << text << " }";
    std::unique_ptr<google::protobuf::Message> again = New(type);
    EXPECT_FALSE(again->ParseFromString(Partial(*m))) << type << " { " << text << " }";
  }
}

// A message in text format and its encoding as Hex.
struct EncodingCase {
  const char* type;
  const char* text;
  const char* hex;
};

// Each case's message (built with Make) encodes to exactly the case's bytes.
inline void ExpectEncodings(const std::vector<EncodingCase>& cases) {
  for (const EncodingCase& c : cases) {
    EXPECT_EQ(Wire(*Make(c.type, c.text)), c.hex) << c.type << " { " << c.text << " }";
  }
}

// ---------------------------------------------------------------------------
// Options as text

struct OptionFormat {
  bool quote_strings = false;  // "\"text\"" rather than text
  bool with_help = false;      // CustomOptions keeps f_description
  bool number_order = false;   // CustomOptions lists by option number, not sorted by text
};

// The value of one option set in an options message, as text (enums by value
// name, bools as true/false).
inline std::string OptionValue(const google::protobuf::Message& opts,
                               const google::protobuf::FieldDescriptor* f,
                               const OptionFormat& format = {}) {
  using google::protobuf::FieldDescriptor;
  const auto* r = opts.GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      return format.quote_strings ? "\"" + r->GetString(opts, f) + "\"" : r->GetString(opts, f);
    case FieldDescriptor::CPPTYPE_BOOL:
      return r->GetBool(opts, f) ? "true" : "false";
    case FieldDescriptor::CPPTYPE_ENUM:
      return r->GetEnum(opts, f)->name();
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(r->GetInt32(opts, f));
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(r->GetUInt32(opts, f));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return Double(r->GetDouble(opts, f));
    default:
      return "?";
  }
}

// Every custom option set on a descriptor, as sorted "name=value"; the help
// text (whose wording is free) only when the format asks for it.
inline std::vector<std::string> CustomOptions(const google::protobuf::Message& opts,
                                              const OptionFormat& format = {}) {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  opts.GetReflection()->ListFields(opts, &fields);
  std::vector<std::string> out;
  for (const google::protobuf::FieldDescriptor* f : fields) {
    if (!f->is_extension()) continue;
    if (!format.with_help && f->name() == "f_description") continue;
    out.push_back(f->name() + "=" + OptionValue(opts, f, format));
  }
  if (!format.number_order) std::sort(out.begin(), out.end());
  return out;
}

// The value of the custom option `name` set in an options message, as text;
// nullopt when the option is not set.
inline std::optional<std::string> OptionText(const google::protobuf::Message& options,
                                             const std::string& name) {
  std::vector<const google::protobuf::FieldDescriptor*> set;
  options.GetReflection()->ListFields(options, &set);
  for (const google::protobuf::FieldDescriptor* f : set) {
    if (f->is_extension() && f->name() == name) return OptionValue(options, f);
  }
  return std::nullopt;
}

// Every custom option of an options message as "name=value", in number order.
inline std::string AllOptions(const google::protobuf::Message& options) {
  std::vector<const google::protobuf::FieldDescriptor*> set;
  options.GetReflection()->ListFields(options, &set);
  std::string out;
  for (const google::protobuf::FieldDescriptor* f : set) {
    if (!f->is_extension()) continue;
    if (!out.empty()) out += ", ";
    out += f->name() + "=" + OptionValue(options, f);
  }
  return out;
}

// OptionText of a field's option; nullopt also when there is no such field.
inline std::optional<std::string> FieldOption(const char* message, const char* field,
                                              const char* option) {
  const google::protobuf::Descriptor* d =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(message);
  EXPECT_NE(d, nullptr) << message;
  if (d == nullptr) return std::nullopt;
  const google::protobuf::FieldDescriptor* f = d->FindFieldByName(field);
  EXPECT_NE(f, nullptr) << message << "." << field;
  if (f == nullptr) return std::nullopt;
  return OptionText(f->options(), option);
}

// ---------------------------------------------------------------------------
// Services

// "Name(Request) Reply" for every method of a service, in declaration order,
// with " [options]" (AllOptions) when the method sets any.
inline std::vector<std::string> MethodListing(const google::protobuf::ServiceDescriptor* s) {
  std::vector<std::string> out;
  for (int i = 0; i < s->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* m = s->method(i);
    std::string row = m->name() + "(" + m->input_type()->full_name() + ") " + m->output_type()->full_name();
    const std::string opts = AllOptions(m->options());
    if (!opts.empty()) row += " [" + opts + "]";
    out.push_back(row);
  }
  return out;
}

// The names of the file options that are set, in number order.
inline std::vector<std::string> FileOptionNames(const google::protobuf::FileDescriptor* f) {
  std::vector<const google::protobuf::FieldDescriptor*> set;
  f->options().GetReflection()->ListFields(f->options(), &set);
  std::vector<std::string> out;
  for (const auto* o : set) out.push_back(o->name());
  return out;
}

// One method of a service as declared.
struct MethodRow {
  const char* name;
  const char* request;            // full name of the request type
  const char* reply;              // full name of the reply type
  const char* options = nullptr;  // AllOptions of the method, "" for none; nullptr: not checked
};

// A service declares exactly these methods, in this order, each unary.
inline void ExpectMethods(const google::protobuf::ServiceDescriptor* s, const std::vector<MethodRow>& rows) {
  ASSERT_NE(s, nullptr);
  SCOPED_TRACE(s->name());
  ASSERT_EQ(s->method_count(), static_cast<int>(rows.size()));
  for (int i = 0; i < s->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* m = s->method(i);
    EXPECT_EQ(m->index(), i);
    EXPECT_EQ(m->name(), rows[i].name) << "index " << i;
    EXPECT_EQ(m->input_type()->full_name(), rows[i].request) << m->name();
    EXPECT_EQ(m->output_type()->full_name(), rows[i].reply) << m->name();
    if (rows[i].options != nullptr) EXPECT_EQ(AllOptions(m->options()), rows[i].options) << m->name();
    EXPECT_FALSE(m->client_streaming()) << m->name();
    EXPECT_FALSE(m->server_streaming()) << m->name();
  }
}

// ---------------------------------------------------------------------------
// Defaults as text

// The default value of a field as text, declared or not: numbers as printed,
// bools as true/false, enums by value name, strings in double quotes.
inline std::string DefaultText(const google::protobuf::FieldDescriptor* f) {
  using google::protobuf::FieldDescriptor;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(f->default_value_int32());
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(f->default_value_int64());
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(f->default_value_uint32());
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(f->default_value_uint64());
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return Double(f->default_value_double());
    case FieldDescriptor::CPPTYPE_FLOAT:
      return Double(f->default_value_float());
    case FieldDescriptor::CPPTYPE_BOOL:
      return f->default_value_bool() ? "true" : "false";
    case FieldDescriptor::CPPTYPE_ENUM:
      return f->default_value_enum()->name();
    case FieldDescriptor::CPPTYPE_STRING:
      return "\"" + f->default_value_string() + "\"";
    default:
      return "?";
  }
}

// The default a field declares, as text; "-" when it declares none.
inline std::string DeclaredDefault(const google::protobuf::FieldDescriptor* f) {
  return f->has_default_value() ? DefaultText(f) : "-";
}

// The default a field declares, as text; nullopt when it declares none.
inline std::optional<std::string> DeclaredDefaultIfAny(const google::protobuf::FieldDescriptor* f) {
  if (!f->has_default_value()) return std::nullopt;
  return DefaultText(f);
}

// "field=value, ..." for the fields of a message that declare a default, in
// declaration order.
inline std::string DeclaredDefaults(const google::protobuf::Descriptor* d) {
  std::string out;
  for (int i = 0; i < d->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* f = d->field(i);
    if (!f->has_default_value()) continue;
    if (!out.empty()) out += ", ";
    out += f->name() + "=" + DefaultText(f);
  }
  return out;
}

// "Message.field" -> declared default, for every field of the file that declares one.
inline std::map<std::string, std::string> DeclaredDefaults(const google::protobuf::FileDescriptor* file) {
  std::map<std::string, std::string> out;
  if (file == nullptr) return out;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const google::protobuf::Descriptor* d = file->message_type(i);
    for (int j = 0; j < d->field_count(); ++j) {
      if (d->field(j)->has_default_value()) {
        out[d->name() + "." + d->field(j)->name()] = DefaultText(d->field(j));
      }
    }
  }
  return out;
}

// The same for a file looked up by name.
inline std::map<std::string, std::string> DeclaredDefaults(const std::string& file_name) {
  return DeclaredDefaults(File(file_name));
}

// Exactly the fields in `want` declare a default, each the one given.
inline void ExpectDeclaredDefaults(const google::protobuf::Descriptor* d,
                                   const std::map<std::string, std::string>& want) {
  SCOPED_TRACE(d->full_name());
  for (const auto& [name, value] : want) {
    ASSERT_NE(d->FindFieldByName(name), nullptr) << name;
  }
  for (int i = 0; i < d->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* f = d->field(i);
    auto it = want.find(f->name());
    if (it == want.end()) {
      EXPECT_EQ(DeclaredDefaultIfAny(f), std::nullopt) << f->name();
    } else {
      EXPECT_EQ(DeclaredDefaultIfAny(f), it->second) << f->name();
    }
  }
}

// ---------------------------------------------------------------------------
// File frames

inline std::vector<std::string> Imports(const google::protobuf::FileDescriptor* file) {
  std::vector<std::string> out;
  for (int i = 0; i < file->dependency_count(); ++i) out.push_back(file->dependency(i)->name());
  return out;
}

inline std::vector<std::string> MessageNames(const google::protobuf::FileDescriptor* file) {
  std::vector<std::string> out;
  for (int i = 0; i < file->message_type_count(); ++i) out.push_back(file->message_type(i)->name());
  return out;
}

inline std::vector<std::string> EnumNames(const google::protobuf::FileDescriptor* file) {
  std::vector<std::string> out;
  for (int i = 0; i < file->enum_type_count(); ++i) out.push_back(file->enum_type(i)->name());
  return out;
}

// Top-level message names, then top-level enum names, in declaration order.
inline std::vector<std::string> Names(const google::protobuf::FileDescriptor* file) {
  std::vector<std::string> out = MessageNames(file);
  for (const std::string& e : EnumNames(file)) out.push_back(e);
  return out;
}

// A schema file's imports and top-level declarations, each in declaration order.
struct FileFrame {
  const char* file;
  std::vector<std::string> imports;
  std::vector<std::string> messages;
  std::vector<std::string> enums;
};

// What ExpectFileFrame checks beyond the names: the file has no package and
// no services, and whatever of the following a set of files shares.
struct FrameRules {
  bool proto2 = false;                  // syntax = "proto2"
  bool no_extensions = true;            // declares no extensions
  bool no_file_options = false;         // sets no file option
  bool flat_messages = true;            // no nested message types
  bool no_nested_enums = false;         // no enums inside messages
  bool no_oneofs = false;               // no oneofs
  bool fields_in_number_order = false;  // field declaration order is number order
};

inline void ExpectFileFrame(const FileFrame& want, const FrameRules& rules = {}) {
  SCOPED_TRACE(want.file);
  const google::protobuf::FileDescriptor* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(want.file);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "");
  EXPECT_EQ(file->service_count(), 0);
  if (rules.proto2) EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
  if (rules.no_extensions) EXPECT_EQ(file->extension_count(), 0);
  if (rules.no_file_options) EXPECT_EQ(file->options().ByteSizeLong(), 0u);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const google::protobuf::Descriptor* d = file->message_type(i);
    if (rules.flat_messages) EXPECT_EQ(d->nested_type_count(), 0) << d->name();
    if (rules.no_nested_enums) EXPECT_EQ(d->enum_type_count(), 0) << d->name();
    if (rules.no_oneofs) EXPECT_EQ(d->oneof_decl_count(), 0) << d->name();
    if (rules.fields_in_number_order) {
      std::vector<int> numbers = DeclaredNumbers(d);
      EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << d->name();
    }
  }
  EXPECT_EQ(Imports(file), want.imports);
  EXPECT_EQ(MessageNames(file), want.messages);
  EXPECT_EQ(EnumNames(file), want.enums);
}

}  // namespace kuv::testing::schema

#endif  // KUV_TESTS_SCHEMAS_SCHEMA_TEST_SUPPORT_H_
