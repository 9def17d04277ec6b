// In-memory operations of the metrics object classes (metrics): copy
// construction, New, Clear, MergeFrom, CopyFrom, Swap and the cached size,
// told on the five kinds of field set and swept over all 33 classes.

#include <gmock/gmock.h>
#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "infra/logging.h"
#include "metrics.pb.h"
#include "options.pb.h"
#include "tests/schemas/schema_test_support.h"

namespace {

using namespace kuv::testing::schema;
using google::protobuf::DynamicMessageFactory;

int Present(const Message& m) {
  std::vector<const FieldDescriptor*> set;
  m.GetReflection()->ListFields(m, &set);
  return static_cast<int>(set.size());
}

// Unknown field 9000 (varint 1): a number no metrics class declares.
const char kUnknown[] = "C8 B2 04 01";

void AddUnknown(Message* m) { m->GetReflection()->MutableUnknownFields(m)->AddVarint(9000, 1); }

// --------------------------------------------------------------------------
// Told on VserverL4MetricsObj (string and doubles)

TEST(MetricsObjectClasses, CopyConstruction) {
  VserverL4MetricsObj src;
  src.set_node_obj_id("");  // present and empty
  src.set_avg_bandwidth(2.5);
  AddUnknown(&src);
  src.ByteSizeLong();  // give the source a cached size
  ASSERT_GT(src.GetCachedSize(), 0);

  VserverL4MetricsObj copy(src);
  EXPECT_EQ(copy.GetCachedSize(), 0);
  EXPECT_TRUE(copy.has_node_obj_id());
  EXPECT_EQ(copy.node_obj_id(), "");
  EXPECT_TRUE(copy.has_avg_bandwidth());
  EXPECT_EQ(Present(copy), 2);
  EXPECT_EQ(Unknown(copy).field_count(), 1);
  EXPECT_EQ(copy.SerializePartialAsString(), src.SerializePartialAsString());
  // The copy owns its string.
  copy.set_node_obj_id("other");
  EXPECT_EQ(src.node_obj_id(), "");

  // An absent field is copied as absent, holding its default.
  VserverL4MetricsObj sparse;
  sparse.set_avg_bandwidth(1);
  VserverL4MetricsObj sparse_copy(sparse);
  EXPECT_FALSE(sparse_copy.has_node_obj_id());
  EXPECT_FALSE(sparse_copy.has_max_open_conns());
  EXPECT_EQ(sparse_copy.max_open_conns(), 0.0);
}

TEST(MetricsObjectClasses, MergeOverwritesPresentFieldsOnly) {
  VserverL4MetricsObj target;
  target.set_node_obj_id("vs-1");
  target.set_avg_bandwidth(10);
  target.set_max_open_conns(3);
  const std::string before = target.SerializePartialAsString();

  // An empty source changes nothing.
  target.MergeFrom(VserverL4MetricsObj());
  EXPECT_EQ(target.SerializePartialAsString(), before);

  // A present 0.0 and a present empty string overwrite and stay present.
  VserverL4MetricsObj zero;
  zero.set_avg_bandwidth(0.0);
  zero.set_node_obj_id("");
  target.MergeFrom(zero);
  EXPECT_TRUE(target.has_avg_bandwidth());
  EXPECT_EQ(target.avg_bandwidth(), 0.0);
  EXPECT_EQ(target.node_obj_id(), "");
  EXPECT_EQ(target.max_open_conns(), 3.0);

  // num_samples of the RUM classes is a number like the doubles.
  MetricsRumPreaggBrowserObj rum;
  rum.set_num_samples(7);
  MetricsRumPreaggBrowserObj rum_zero;
  rum_zero.set_num_samples(0);
  rum.MergeFrom(rum_zero);
  EXPECT_TRUE(rum.has_num_samples());
  EXPECT_EQ(rum.num_samples(), 0);

  // CopyFrom drops what only the old target had; MergeFrom keeps it.
  VserverL4MetricsObj merged, copied;
  merged.set_max_open_conns(3);
  copied.set_max_open_conns(3);
  VserverL4MetricsObj src;
  src.set_avg_bandwidth(1);
  merged.MergeFrom(src);
  copied.CopyFrom(src);
  EXPECT_TRUE(merged.has_max_open_conns());
  EXPECT_FALSE(copied.has_max_open_conns());
  EXPECT_EQ(copied.max_open_conns(), 0.0);

  // Merging the same source twice appends its unknown fields twice.
  VserverL4MetricsObj with_unknown;
  AddUnknown(&with_unknown);
  VserverL4MetricsObj twice;
  twice.MergeFrom(with_unknown);
  twice.MergeFrom(with_unknown);
  EXPECT_EQ(Unknown(twice).field_count(), 2);
  twice.CopyFrom(with_unknown);
  EXPECT_EQ(Unknown(twice).field_count(), 1);
}

TEST(MetricsObjectClasses, SelfOperationsAndCachedSize) {
  VserverL4MetricsObj m;
  m.set_node_obj_id("vs-1");
  m.set_avg_bandwidth(4);
  const std::string before = m.SerializePartialAsString();
  m.CopyFrom(m);
  EXPECT_EQ(m.SerializePartialAsString(), before);
  m.CopyFrom(static_cast<const Message&>(m));
  EXPECT_EQ(m.SerializePartialAsString(), before);
  m.Swap(&m);
  EXPECT_EQ(m.SerializePartialAsString(), before);

  // The cached size is what the last size computation stored.
  const int size = static_cast<int>(m.ByteSizeLong());
  EXPECT_EQ(m.GetCachedSize(), size);
  m.Clear();
  EXPECT_EQ(m.GetCachedSize(), size);
  EXPECT_EQ(m.ByteSizeLong(), 0u);
  EXPECT_EQ(m.GetCachedSize(), 0);

  // CopyFrom leaves the target's cached size alone.
  VserverL4MetricsObj target;
  target.set_avg_bandwidth(1);
  const int target_size = static_cast<int>(target.ByteSizeLong());
  VserverL4MetricsObj src;
  src.set_node_obj_id("a-longer-identifier");
  target.CopyFrom(src);
  EXPECT_EQ(target.GetCachedSize(), target_size);
}

using MetricsObjectClassesDeathTest = ::testing::Test;

TEST_F(MetricsObjectClassesDeathTest, MergingIntoItselfIsFatal) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        kuv::infra::RouteProtobufLog();
        VserverL4MetricsObj m;
        m.set_node_obj_id("vs-1");
        m.MergeFrom(m);
      },
      ::testing::ExitedWithCode(kuv::infra::kFatalExitStatus), "CHECK failed: \\(&from\\) != ");
  EXPECT_EXIT(
      {
        kuv::infra::RouteProtobufLog();
        MetricsHealthScoreObj m;
        m.MergeFrom(static_cast<const Message&>(m));
      },
      ::testing::ExitedWithCode(kuv::infra::kFatalExitStatus), "CHECK failed: \\(&from\\) != ");
}

TEST(MetricsObjectClasses, Swap) {
  VserverL4MetricsObj a, b;
  a.set_node_obj_id("a");
  a.set_avg_bandwidth(1);
  AddUnknown(&a);
  b.set_max_open_conns(2);
  const int a_size = static_cast<int>(a.ByteSizeLong());
  const int b_size = static_cast<int>(b.ByteSizeLong());
  const std::string a_wire = a.SerializePartialAsString();
  const std::string b_wire = b.SerializePartialAsString();
  a.Swap(&b);
  EXPECT_EQ(a.SerializePartialAsString(), b_wire);
  EXPECT_EQ(b.SerializePartialAsString(), a_wire);
  EXPECT_EQ(Unknown(a).field_count(), 0);
  EXPECT_EQ(Unknown(b).field_count(), 1);
  EXPECT_EQ(a.GetCachedSize(), b_size);
  EXPECT_EQ(b.GetCachedSize(), a_size);
  EXPECT_FALSE(a.has_node_obj_id());
  EXPECT_EQ(b.node_obj_id(), "a");
}

TEST(MetricsObjectClasses, GenericSources) {
  VserverL4MetricsObj src;
  src.set_node_obj_id("vs-1");
  src.set_avg_bandwidth(3);
  AddUnknown(&src);

  VserverL4MetricsObj typed, generic;
  typed.set_max_open_conns(9);
  generic.set_max_open_conns(9);
  typed.CopyFrom(src);
  generic.CopyFrom(static_cast<const Message&>(src));
  EXPECT_EQ(generic.SerializePartialAsString(), typed.SerializePartialAsString());

  // A source of another class with the same descriptor goes through the
  // reflection-based merge, field by field.
  DynamicMessageFactory factory;
  std::unique_ptr<Message> dynamic(factory.GetPrototype(VserverL4MetricsObj::descriptor())->New());
  ASSERT_TRUE(dynamic->ParsePartialFromString(src.SerializePartialAsString()));
  VserverL4MetricsObj via_reflection;
  via_reflection.set_max_open_conns(9);
  via_reflection.MergeFrom(*dynamic);
  EXPECT_EQ(via_reflection.node_obj_id(), "vs-1");
  EXPECT_EQ(via_reflection.avg_bandwidth(), 3.0);
  EXPECT_EQ(via_reflection.max_open_conns(), 9.0);
  via_reflection.CopyFrom(*dynamic);
  EXPECT_FALSE(via_reflection.has_max_open_conns());
  EXPECT_EQ(via_reflection.SerializePartialAsString(), src.SerializePartialAsString());
}

// --------------------------------------------------------------------------
// The classes without fields carry only unknown data

TEST(MetricsObjectClasses, FieldlessClassesCarryOnlyUnknownFields) {
  std::vector<std::unique_ptr<Message>> objects;
  objects.emplace_back(new MetricsAnomalyObj);
  objects.emplace_back(new MetricsRumSamplesDimensionObj);
  objects.emplace_back(new MetricsRumSamplesBlobObj);
  for (auto& target : objects) {
    SCOPED_TRACE(target->GetTypeName());
    EXPECT_EQ(target->GetDescriptor()->field_count(), 0);
    // Whatever is read is unknown data: a string in 1 and a double in 100.
    const std::string input = Unhex("0A 01 61 A1 06 00 00 00 00 00 00 F0 3F");
    ASSERT_TRUE(target->ParseFromString(input));
    EXPECT_EQ(Unknown(*target).field_count(), 2);
    EXPECT_EQ(target->SerializeAsString(), input);

    std::unique_ptr<Message> src(target->New());
    ASSERT_TRUE(src->ParseFromString(Unhex(kUnknown)));
    target->MergeFrom(*src);
    EXPECT_EQ(Unknown(*target).field_count(), 3);
    target->CopyFrom(*src);
    EXPECT_EQ(Unknown(*target).field_count(), 1);
    target->Clear();
    EXPECT_EQ(Unknown(*target).field_count(), 0);
    EXPECT_EQ(target->ByteSizeLong(), 0u);
  }
}

// --------------------------------------------------------------------------
// All 33 classes

// Sets every field of m to a value derived from seed.
void Fill(Message* m, double seed) {
  const Descriptor* d = m->GetDescriptor();
  const Reflection* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING:
        r->SetString(m, f, "obj-" + std::to_string(static_cast<int>(seed)));
        break;
      case FieldDescriptor::CPPTYPE_DOUBLE:
        r->SetDouble(m, f, seed + i);
        break;
      case FieldDescriptor::CPPTYPE_INT32:
        r->SetInt32(m, f, static_cast<int>(seed) + i);
        break;
      default:
        ADD_FAILURE() << "unexpected field kind " << f->full_name();
    }
  }
}

TEST(MetricsObjectClasses, OperationsOverAllClasses) {
  const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName("metrics.proto");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->message_type_count(), 33);
  for (int t = 0; t < file->message_type_count(); ++t) {
    const Descriptor* d = file->message_type(t);
    SCOPED_TRACE(d->name());
    const Message* prototype = MessageFactory::generated_factory()->GetPrototype(d);
    ASSERT_NE(prototype, nullptr);
    EXPECT_TRUE(d->options().HasExtension(metrics_options));

    // New: a default object of the same class, nothing present.
    std::unique_ptr<Message> a(prototype->New());
    EXPECT_EQ(a->GetDescriptor(), d);
    EXPECT_EQ(Present(*a), 0);
    EXPECT_EQ(a->GetCachedSize(), 0);
    {
      google::protobuf::Arena arena;
      Message* on_arena = prototype->New(&arena);
      EXPECT_EQ(on_arena->GetDescriptor(), d);
      EXPECT_EQ(Present(*on_arena), 0);
    }  // the arena deletes it

    Fill(a.get(), 1);
    AddUnknown(a.get());
    EXPECT_EQ(Present(*a), d->field_count());

    // CopyFrom: equal in every field, presence and unknown field.
    std::unique_ptr<Message> b(prototype->New());
    b->CopyFrom(*a);
    EXPECT_EQ(b->SerializePartialAsString(), a->SerializePartialAsString());

    // MergeFrom: only what is present in the source overwrites.
    std::unique_ptr<Message> partial(prototype->New());
    if (d->field_count() > 0) {
      const FieldDescriptor* last = d->field(d->field_count() - 1);
      std::unique_ptr<Message> full(prototype->New());
      Fill(full.get(), 100);
      // Move the last field of full into partial.
      std::vector<const FieldDescriptor*> one = {last};
      full->GetReflection()->SwapFields(full.get(), partial.get(), one);
      b->MergeFrom(*partial);
      EXPECT_EQ(Present(*b), d->field_count());
      for (int i = 0; i + 1 < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        if (f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
          EXPECT_EQ(b->GetReflection()->GetDouble(*b, f), a->GetReflection()->GetDouble(*a, f))
              << f->name();
        }
      }
      EXPECT_NE(b->SerializePartialAsString(), a->SerializePartialAsString());
    }
    EXPECT_EQ(Unknown(*b).field_count(), 1);

    // Swap exchanges whole contents.
    const std::string a_wire = a->SerializePartialAsString();
    const std::string b_wire = b->SerializePartialAsString();
    a->GetReflection()->Swap(a.get(), b.get());
    EXPECT_EQ(a->SerializePartialAsString(), b_wire);
    EXPECT_EQ(b->SerializePartialAsString(), a_wire);

    // Clear: nothing present, unknown fields gone, defaults readable.
    a->Clear();
    EXPECT_EQ(Present(*a), 0);
    EXPECT_EQ(Unknown(*a).field_count(), 0);
    EXPECT_EQ(a->ByteSizeLong(), 0u);
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
        EXPECT_EQ(a->GetReflection()->GetDouble(*a, f), 0.0) << f->name();
      } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        EXPECT_EQ(a->GetReflection()->GetString(*a, f), "") << f->name();
      }
    }
  }
}

}  // namespace
