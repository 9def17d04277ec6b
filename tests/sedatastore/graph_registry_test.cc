// The object registries and the reference graph, in process.
#include <gtest/gtest.h>

#include <algorithm>

#include "controller/sedatastore/graph.h"
#include "controller/sedatastore/log_text.h"
#include "controller/sedatastore/registry.h"
#include "gslb.pb.h"
#include "pool.pb.h"
#include "ssl.pb.h"
#include "protobuf-ext/registry.h"
#include "vs.pb.h"

namespace kuv::controller::sedatastore {
namespace {

class SeDatastoreGraph : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ext::Init(); }
};

TEST(SeDatastoreRegistry, KeysConstructorsAndWrappers) {
  EXPECT_EQ(ConstructorModels().size(), 39u);
  EXPECT_EQ(WrapperCount(), 36u);
  std::vector<std::string> unwrapped;
  for (const std::string& m : ConstructorModels()) {
    if (FindWrapper(m) == nullptr) unwrapped.push_back(m);
  }
  std::sort(unwrapped.begin(), unwrapped.end());
  EXPECT_EQ(unwrapped, (std::vector<std::string>{"debugvirtualservice", "virtualservice", "virtualserviceruntime"}));
  for (const char* absent : {"virtualservicese", "serviceengine", "Pool", "vsravizevizoset"}) {
    EXPECT_FALSE(HasConstructor(absent)) << absent;
    EXPECT_EQ(FindWrapper(absent), nullptr) << absent;
  }
  // Every member of the union but the placement view is filled by exactly
  // one wrapper, and each wrapper fills the member named after its model.
  const auto* object = SeDatastoreObject::descriptor();
  int members = 0;
  for (int i = 0; i < object->field_count(); ++i) {
    const auto* f = object->field(i);
    if (f->containing_oneof() == nullptr || f->number() == 1001) continue;
    ++members;
    const std::string model = f->name().substr(0, f->name().size() - std::string("_object").size());
    const Wrapper* wrap = FindWrapper(model);
    ASSERT_NE(wrap, nullptr) << model;
    auto made = (*FindConstructor(model))();
    EXPECT_EQ(made->ByteSizeLong(), 0u);
    auto wrapped = (*wrap)(*made);
    EXPECT_TRUE(wrapped->GetReflection()->HasField(*wrapped, f)) << model;
    EXPECT_FALSE(wrapped->has_index());
  }
  EXPECT_EQ(members, 36);

  // Two constructions are two messages; an empty pool wraps as field 1002
  // holding an empty message and nothing else.
  auto a = (*FindConstructor("pool"))();
  auto b = (*FindConstructor("pool"))();
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ((*FindWrapper("pool"))(*a)->SerializePartialAsString(), std::string("\xd2\x3e\x00", 3));
  EXPECT_EQ((*FindConstructor("vsdatascriptset"))()->GetDescriptor()->name(), "VSRaviZevizoSet");
}

VirtualService Vs(const std::string& uuid, std::vector<std::string> pools, std::vector<std::string> sets = {}) {
  VirtualService vs;
  vs.set_uuid(uuid);
  vs.set_name(uuid);
  for (size_t i = 0; i < pools.size(); ++i) {
    if (i == 0) {
      vs.set_pool_uuid(pools[i]);
    } else {
      vs.add_sp_pool_uuids(pools[i]);
    }
  }
  for (size_t i = 0; i < sets.size(); ++i) {
    auto* s = vs.add_vs_datascripts();
    s->set_index(static_cast<int>(i));
    s->set_vs_ravizevizo_set_uuid(sets[i]);
  }
  return vs;
}

// A virtual-hosting child of parent.
VirtualService Child(const std::string& uuid, const std::string& parent) {
  VirtualService vs = Vs(uuid, {});
  vs.set_vh_parent_vs_uuid(parent);
  return vs;
}

GslbGeoDbProfile GeoWithFile(const std::string& uuid, const std::string& file) {
  GslbGeoDbProfile g;
  g.set_uuid(uuid);
  g.set_name(uuid);
  g.add_entries()->mutable_file()->set_file_id(file);
  return g;
}

Ref R(const std::string& model, const std::string& uuid) { return Ref{model, uuid, ""}; }
Ref F(const std::string& file) { return Ref{"", "", file}; }

TEST_F(SeDatastoreGraph, Table) {
  struct Case {
    const char* name;
    std::function<void(Graph&)> build;
    bool up;
    Ref from;
    int depth;
    RefSet want;
  };
  const std::vector<Case> cases = {
      {"no entry gives nothing", [](Graph&) {}, true, R("pool", "p1"), 0, {}},
      {"upper-case model finds the small-letter edges",
       [](Graph& g) { g.Set(R("virtualservice", "vs1"), Vs("vs1", {"p1"})); }, true, R("POOL", "p1"), 0,
       {R("virtualservice", "vs1")}},
      {"a twice-referred object is one edge",
       [](Graph& g) { g.Set(R("virtualservice", "vs1"), Vs("vs1", {"p1", "p1"})); }, false,
       R("virtualservice", "vs1"), 0, {R("pool", "p1")}},
      {"the data-script set is recorded under its alias",
       [](Graph& g) { g.Set(R("virtualservice", "vs1"), Vs("vs1", {}, {"set1"})); }, true,
       R("vsdatascriptset", "set1"), 0, {R("virtualservice", "vs1")}},
      {"a cycle ends and holds the start",
       [](Graph& g) {
         g.Set(R("virtualservice", "a"), Child("a", "b"));
         g.Set(R("virtualservice", "b"), Child("b", "a"));
       },
       true, R("virtualservice", "a"), 0, {R("virtualservice", "a"), R("virtualservice", "b")}},
      {"depth 1: direct parents only",
       [](Graph& g) {
         g.Set(R("virtualservice", "a"), Child("a", "b"));
         g.Set(R("virtualservice", "b"), Child("b", "c"));
         g.Set(R("virtualservice", "c"), Child("c", "d"));
       },
       true, R("virtualservice", "d"), 1, {R("virtualservice", "c")}},
      {"depth 2: parents and theirs",
       [](Graph& g) {
         g.Set(R("virtualservice", "a"), Child("a", "b"));
         g.Set(R("virtualservice", "b"), Child("b", "c"));
         g.Set(R("virtualservice", "c"), Child("c", "d"));
       },
       true, R("virtualservice", "d"), 2, {R("virtualservice", "c"), R("virtualservice", "b")}},
      {"depth 0: every ancestor",
       [](Graph& g) {
         g.Set(R("virtualservice", "a"), Child("a", "b"));
         g.Set(R("virtualservice", "b"), Child("b", "c"));
         g.Set(R("virtualservice", "c"), Child("c", "d"));
       },
       true, R("virtualservice", "d"), 0,
       {R("virtualservice", "c"), R("virtualservice", "b"), R("virtualservice", "a")}},
      {"remove drops the holder's edges and keeps others' edges to it",
       [](Graph& g) {
         g.Set(R("virtualservice", "top"), Child("top", "mid"));
         g.Set(R("virtualservice", "mid"), Vs("mid", {"p1"}));
         g.Remove(R("virtualservice", "mid"));
       },
       true, R("pool", "p1"), 0, {}},
      {"after remove the referrer still reaches the removed object",
       [](Graph& g) {
         g.Set(R("virtualservice", "top"), Child("top", "mid"));
         g.Set(R("virtualservice", "mid"), Vs("mid", {"p1"}));
         g.Remove(R("virtualservice", "mid"));
       },
       false, R("virtualservice", "top"), 0, {R("virtualservice", "mid")}},
      {"a file named by two objects, one removed",
       [](Graph& g) {
         g.Set(R("gslbgeodbprofile", "g1"), GeoWithFile("g1", "/tmp/geo.db"));
         g.Set(R("gslbgeodbprofile", "g2"), GeoWithFile("g2", "/tmp/geo.db"));
         g.Remove(R("gslbgeodbprofile", "g1"));
       },
       true, F("/tmp/geo.db"), 0, {R("gslbgeodbprofile", "g2")}},
      {"a set that no longer refers to a child leaves its parents",
       [](Graph& g) {
         g.Set(R("virtualservice", "vs1"), Vs("vs1", {"p1"}));
         g.Set(R("virtualservice", "vs1"), Vs("vs1", {"p2"}));
       },
       true, R("pool", "p1"), 0, {}},
      {"setting the same message twice changes nothing",
       [](Graph& g) {
         g.Set(R("virtualservice", "vs1"), Vs("vs1", {"p1"}));
         g.Set(R("virtualservice", "vs1"), Vs("vs1", {"p1"}));
       },
       true, R("pool", "p1"), 0, {R("virtualservice", "vs1")}},
  };
  for (const Case& c : cases) {
    Graph g;
    c.build(g);
    EXPECT_EQ(g.Get(c.up, c.from, c.depth), c.want) << c.name;
  }
}

TEST_F(SeDatastoreGraph, FilesStayListedAndOutsideModelsAreDropped) {
  Graph g;
  g.Set(R("gslbgeodbprofile", "g1"), GeoWithFile("g1", "/tmp/geo.db"));
  g.Remove(R("gslbgeodbprofile", "g1"));
  EXPECT_EQ(g.GetAllFiles(), std::vector<std::string>{"/tmp/geo.db"});

  // Models without a constructor ("auto", the SE, the placement view) are
  // dropped; files are kept; duplicates stay; order is kept.
  std::vector<Ref> in = {R("auto", "x"), R("Pool", "p1"), R("ServiceEngine", "se1"), F("/f"),
                         R("VSRaviZevizoSet", "s1"), R("pool", "p1"), R("virtualservicese", "v")};
  EXPECT_EQ(SanitizeRefs(in), (std::vector<Ref>{R("pool", "p1"), F("/f"), R("vsdatascriptset", "s1"),
                                                R("pool", "p1")}));
}

TEST(SeDatastoreLogText, MasksSensitiveFieldsAndCutsLongValues) {
  EXPECT_EQ(Fill("a %v b %+v c %v", {"1", "2"}), "a 1 b 2 c %v");
  SSLKeyAndCertificate cert;
  cert.set_uuid("c1");
  cert.mutable_key_passphrase();
  cert.set_key("-----BEGIN PRIVATE KEY-----secret");
  const std::string text = LogText(cert);
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("<sensitive>"), std::string::npos) << text;
  const std::string payload = LogPayload(R"({"create":{"uuid":"c1","key":"secret"}})", cert.GetDescriptor());
  EXPECT_EQ(payload.find("secret"), std::string::npos) << payload;
  const std::string update =
      LogPayload(R"({"update":[{"to":"root.key","before":"old-secret","after":"new-secret"}]})",
                 cert.GetDescriptor());
  EXPECT_EQ(update.find("secret\""), std::string::npos) << update;
  EXPECT_EQ(LogPayload("not json", nullptr).find("not json"), std::string::npos);
  const std::string cut = Bounded(std::string(10000, 'x'));
  EXPECT_LT(cut.size(), 4200u);
  EXPECT_NE(cut.find("(10000 bytes)"), std::string::npos);
  // Identifiers from outside cannot end a line or forge another.
  const std::pair<std::string, std::string> ids[] = {
      {"se-1", "se-1"},
      {"se-1\nI1219 forged line", "se-1\\nI1219 forged line"},
      {"a\rb", "a\\rb"},
      {std::string("nul\0inside", 10), "nul\\x00inside"},
      {"esc\x1b[31m", "esc\\x1b[31m"},
      {"quote\"", "quote\\\""},
      {"\xff\xfe", "\\xff\\xfe"},
  };
  for (const auto& [raw, shown] : ids) EXPECT_EQ(Bounded(raw), shown) << raw;
}

// A payload read from the diff table is logged before it is replayed, so
// its text is made of whatever a writer of the table put there: a payload
// that is not JSON, or nests deeper than a replay takes, is shown by its
// length, without walking it (a deep one once overflowed the stack).
TEST(SeDatastoreLogText, ShowsOnlyTheLengthOfPayloadsItCannotWalk) {
  const std::string deep_array = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_object = [] {
    std::string s;
    for (int i = 0; i < 50000; ++i) s += R"({"a":)";
    return s + "1" + std::string(50000, '}');
  }();
  struct Case {
    const char* name;
    std::string payload;
    const google::protobuf::Descriptor* type;
  } cases[] = {
      {"not JSON", "not json", nullptr},
      {"deep list under a known field", R"({"create":{"name":)" + deep_array + "}}", Pool::descriptor()},
      {"deep list of an unknown type", R"({"create":)" + deep_array + "}", nullptr},
      {"deep objects in a change", R"({"update":[{"to":"root.name","after":)" + deep_object + "}]}",
       Pool::descriptor()},
      {"deep list as the payload", deep_array, Pool::descriptor()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogPayload(c.payload, c.type),
              "<" + std::to_string(c.payload.size()) + " bytes, not JSON or nested too deep>")
        << c.name;
  }
  // As deep as a replay takes, it is still shown.
  const std::string deep_enough = std::string(500, '[') + std::string(500, ']');
  EXPECT_EQ(LogPayload(R"({"create":)" + deep_enough + "}", nullptr), R"({"create":)" + deep_enough + "}");
}

}  // namespace
}  // namespace kuv::controller::sedatastore
