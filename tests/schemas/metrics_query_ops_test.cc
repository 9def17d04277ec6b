// Message operations of the metrics query schema as the metrics services rely
// on them: the worked encodings of MetricsQuery, and for the answer, batch,
// anomaly and RUM records their defaults after clearing, how far the
// initialization check reaches, merging of sub-records, the RUM sample query
// reader and the cached size.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics.pb.h"
#include "metrics_query.pb.h"
#include "options.pb.h"
#include "tests/schemas/schema_test_support.h"

namespace {

using namespace kuv::testing::schema;

// ---- MetricsQuery: worked encodings -------------------------------------------------

TEST(MetricsQueryWireVectors, FreshMessageAndExplicitValues) {
  ::MetricsQuery q;
  // Reading a default never sets a field: the message serializes to nothing while the getters
  // below return values such as 60 and the epoch string. Presence is tracked apart from value, so
  // has_ calls and getters answer different questions.
  EXPECT_EQ(Wire(q), "");
  EXPECT_EQ(SetFieldCount(q), 0);
  EXPECT_EQ(q.metric_entity(), VSERVER_METRICS_ENTITY);
  EXPECT_EQ(q.start(), "1970-01-01T00:00:00");
  EXPECT_EQ(q.order_by(), "metric_timestamp");
  EXPECT_EQ(q.limit(), 60);
  EXPECT_EQ(q.step(), 5);
  EXPECT_TRUE(q.include_statistics());
  EXPECT_TRUE(q.pad_missing_data());
  EXPECT_TRUE(q.detailed_header());
  EXPECT_EQ(q.sampling_level(), METRICS_SAMPLING_FORCE);
  EXPECT_EQ(q.dimension_filter_op(), METRICS_FILTER_EQUALS);
  EXPECT_EQ(q.dimension_limit(), 10u);
  EXPECT_EQ(q.client_insights(), ACTIVE);
  EXPECT_TRUE(q.IsInitialized());

  // Each row fills a fresh message through its setter function and pins the exact bytes, written
  // as spaced hex. The first row shows that presence decides output: tag 20 is field 4 as a varint
  // and 3C is 60, written although 60 is the default. The second shows a negative int32 being
  // sign-extended to 64 bits, which costs ten varint bytes.
  const struct {
    const char* name;
    std::function<void(::MetricsQuery*)> set;
    const char* wire;
  } rows[] = {
      {"limit at its default", [](::MetricsQuery* m) { m->set_limit(60); }, "20 3C"},
      {"limit -1", [](::MetricsQuery* m) { m->set_limit(-1); },
       "20 FF FF FF FF FF FF FF FF FF 01"},
      {"dimensions browser, os",
       [](::MetricsQuery* m) {
         // Tag C0 01 is 192, that is 24 * 8 + 0: field 24, varint. The tag is repeated for each
         // element, and the elements keep insertion order, so BROWSER (6) comes before OS (2)
         // instead of being sorted.
         m->add_dimensions(METRICS_DIMENSION_BROWSER);
         m->add_dimensions(METRICS_DIMENSION_OS);
       },
       "C0 01 06 C0 01 02"},
      {"ipgroup after smaller numbers",
       [](::MetricsQuery* m) {
         // The setters run in the opposite order to the output. F0 02 is 368, or 46 * 8, and 92 03
         // is 402, or 50 * 8 + 2, so field 46 is written before field 50. The level of 0 is still
         // written because it was set explicitly.
         m->set_ipgroup("g");
         m->set_microservice_levels(0);
       },
       "F0 02 00 92 03 01 67"},
      {"aggregate_obj_id last",
       [](::MetricsQuery* m) {
         // Again set from the highest number down: E0 03 is 480, or 60 * 8, so the flag lands
         // after field 1 and field 50 whatever the call order.
         m->set_aggregate_obj_id(true);
         m->set_ipgroup("g");
         m->set_metric_entity(VSERVER_METRICS_ENTITY);
       },
       "08 01 92 03 01 67 E0 03 01"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ::MetricsQuery m;
    row.set(&m);
    EXPECT_EQ(Wire(m), row.wire);
  }
}

// A repeated enum field must accept both encodings from any sender, while its own writer sticks to
// the one declared in the schema. Changing that choice would alter the bytes checked here without
// changing what can be read.
TEST(MetricsQueryWireVectors, DimensionsAndUnknownEnumNumbers) {
  // One value per tag, packed, and both mixed read the same list.
  for (const char* input : {"C0 01 06 C0 01 02", "C2 01 02 06 02", "C0 01 06 C2 01 01 02"}) {
    // C0 01 carries one varint; C2 01 is 194, or 24 * 8 + 2, and carries a length followed by that
    // many bytes of varints. The third input starts with a single 6 and continues with a packed
    // block holding 2, so elements append across encodings.
    SCOPED_TRACE(input);
    ::MetricsQuery q;
    ASSERT_TRUE(q.ParseFromString(Unhex(input)));
    EXPECT_THAT(q.dimensions(), ElementsAre(METRICS_DIMENSION_BROWSER, METRICS_DIMENSION_OS));
    EXPECT_EQ(Wire(q), "C0 01 06 C0 01 02");  // never written packed
  }
  ::MetricsQuery q;
  // The packed block holds 6, 12 and 2. Since 12 is no value of the enum, it leaves the list and
  // becomes a separate varint in the unknown fields. Its position is lost: it is written after 6
  // and 2, although it arrived between them.
  ASSERT_TRUE(q.ParseFromString(Unhex("C2 01 03 06 0C 02")));
  EXPECT_THAT(q.dimensions(), ElementsAre(METRICS_DIMENSION_BROWSER, METRICS_DIMENSION_OS));
  ASSERT_EQ(Unknown(q).field_count(), 1);
  EXPECT_EQ(Unknown(q).field(0).number(), 24);
  EXPECT_EQ(Unknown(q).field(0).varint(), 12u);
  EXPECT_EQ(Wire(q), "C0 01 06 C0 01 02 C0 01 0C");

  // Field 24 with wire type 1 or 5 is no dimension.
  ASSERT_TRUE(q.ParseFromString(Unhex("C1 01 01 02 03 04 05 06 07 08 C5 01 01 02 03 04")));
  // Parsing clears the message first, so the two dimensions from the previous input are gone too.
  // C1 01 announces eight fixed bytes and C5 01 four; both are kept whole as unknown fields
  // because neither wire type can hold an enum value.
  EXPECT_EQ(q.dimensions_size(), 0);
  EXPECT_EQ(Unknown(q).field_count(), 2);

  // Numbers outside the field's enum are kept, the field stays as it was.
  const struct {
    const char* input;
    // Checks both halves of an unset field: the has_ bit is off and the getter falls back to the
    // schema default, not to the rejected number.
    std::function<bool(const ::MetricsQuery&)> unset;
  } unknown_enums[] = {
      {"08 09", [](const ::MetricsQuery& m) {
         return !m.has_metric_entity() && m.metric_entity() == VSERVER_METRICS_ENTITY;
       }},
      {"88 02 01", [](const ::MetricsQuery& m) {
         return !m.has_client_insights() && m.client_insights() == ACTIVE;
       }},
  };
  for (const auto& c : unknown_enums) {
    SCOPED_TRACE(c.input);
    ::MetricsQuery m;
    // The appended 52 01 61 is field 10 holding the string "a". It follows the unrecognised value
    // in the input, so the swapped order in the output shows that unknown fields are written last,
    // not in arrival order.
    ASSERT_TRUE(m.ParseFromString(Unhex(std::string(c.input) + " 52 01 61")));
    EXPECT_TRUE(c.unset(m));
    EXPECT_EQ(Wire(m), std::string("52 01 61 ") + c.input);  // after the known fields
  }
}

TEST(MetricsQueryWireVectors, ClearAndMerge) {
  ::MetricsQuery q;
  q.set_start("2020-01-01T00:00:00");
  q.set_order_by("-metric_timestamp");
  q.set_limit(3);
  q.add_dimensions(METRICS_DIMENSION_ASN);
  // String fields with a non-empty default have to return to that default here, not to an empty
  // string.
  q.Clear();
  EXPECT_FALSE(q.has_start());
  EXPECT_FALSE(q.has_order_by());
  EXPECT_EQ(q.start(), "1970-01-01T00:00:00");
  EXPECT_EQ(q.order_by(), "metric_timestamp");
  EXPECT_EQ(q.limit(), 60);
  EXPECT_EQ(q.dimensions_size(), 0);

  ::MetricsQuery target;
  target.set_limit(7);
  // Setting op alone leaves each filter incomplete. Merging does not check required fields, so
  // this is enough to follow the order of the elements: the target's GT stays first, then the
  // source's LT and NE are appended.
  target.add_filters()->set_op(GT);
  ::MetricsQuery source;
  source.add_filters()->set_op(LT);
  source.add_filters()->set_op(NE);
  target.MergeFrom(source);
  ASSERT_EQ(target.filters_size(), 3);
  EXPECT_EQ(target.filters(0).op(), GT);
  EXPECT_EQ(target.filters(1).op(), LT);
  EXPECT_EQ(target.filters(2).op(), NE);
  EXPECT_EQ(target.limit(), 7);  // unset in the source
  EXPECT_FALSE(target.IsInitialized());  // the filters lack rel_param
}

// ---- The other messages of the schema -------------------------------------------------

TEST(MetricsQueryFamilyOps, ClearedMessagesReadTheirDefaults) {
  ::MetricsDataHeader header;
  // Every value set here differs from its default, otherwise the checks after Clear would pass
  // even if nothing had been reset.
  header.set_name("n");
  header.set_priority(false);
  header.set_units(PERCENT);
  header.set_obj_id_type(METRICS_OBJ_ID_TYPE_SERVER);
  header.set_metrics_sum_agg_invalid(true);
  header.Clear();
  EXPECT_TRUE(header.priority());
  EXPECT_FALSE(header.has_priority());
  EXPECT_EQ(header.units(), METRIC_COUNT);
  EXPECT_FALSE(header.has_units());
  EXPECT_EQ(header.obj_id_type(), METRICS_OBJ_ID_TYPE_VIRTUALSERVICE);
  EXPECT_FALSE(header.metrics_sum_agg_invalid());

  ::AnomalyData point;
  // The same enum has a different default in each message: this one falls back to SERVER, the data
  // header to VIRTUALSERVICE. Code that reads an unset obj_id_type therefore gets an answer that
  // depends on the record it came from.
  point.set_obj_id_type(METRICS_OBJ_ID_TYPE_VIRTUALSERVICE);
  point.set_anomaly_model(HOLTWINTERS_AT_MS);
  point.Clear();
  EXPECT_EQ(point.obj_id_type(), METRICS_OBJ_ID_TYPE_SERVER);
  EXPECT_EQ(point.anomaly_model(), EXPONENTIAL_MOVING_AVG);

  ::RumSampleDataHeader rum_header;
  rum_header.set_sample_type(METRICS_RUM_HIGH_LATENCY);
  rum_header.Clear();
  EXPECT_EQ(rum_header.sample_type(), METRICS_RUM_LAST_SAMPLE);

  ::MetricsQueryResponse response;
  response.set_metric_entity(SE_METRICS_ENTITY);
  response.Clear();
  EXPECT_EQ(response.metric_entity(), VSERVER_METRICS_ENTITY);
  EXPECT_FALSE(response.has_metric_entity());
  ::RumSampleQueryResponse rum_response;
  rum_response.set_metric_entity(POOL_METRICS_ENTITY);
  rum_response.Clear();
  EXPECT_EQ(rum_response.metric_entity(), VSERVER_METRICS_ENTITY);

  // The query messages do not share all their defaults: the limit is 50 here, 60 in MetricsQuery
  // and 5 in RumSampleQuery. Carrying an unset limit from one kind of query to another would
  // change the number it stands for.
  const ::AnomalyzerQuery anomaly;
  EXPECT_EQ(anomaly.metric_entity(), VSERVER_METRICS_ENTITY);
  EXPECT_EQ(anomaly.start(), "1970-01-01T00:00:00");
  EXPECT_EQ(anomaly.limit(), 50);
  EXPECT_EQ(anomaly.step(), 5);
  EXPECT_EQ(anomaly.order_by(), "metric_timestamp");
  EXPECT_EQ(anomaly.model(), EXPONENTIAL_MOVING_AVG);
  EXPECT_TRUE(anomaly.include_refs());
  EXPECT_EQ(anomaly.aggregation_window(), 1);
  EXPECT_TRUE(anomaly.include_related());
  EXPECT_EQ(anomaly.dimension_filter_op(), METRICS_FILTER_EQUALS);
  EXPECT_TRUE(anomaly.detailed_header());
  EXPECT_EQ(Wire(anomaly), "");

  const ::RumSampleQuery rum;
  EXPECT_EQ(rum.metric_entity(), VSERVER_METRICS_ENTITY);
  EXPECT_EQ(rum.sample_type(), METRICS_RUM_LAST_SAMPLE);
  EXPECT_EQ(rum.limit(), 5);
  EXPECT_EQ(rum.start(), "1970-01-01T00:00:00");
  EXPECT_EQ(rum.duration(), 86400);
  EXPECT_EQ(rum.dimension_filter_op(), METRICS_FILTER_EQUALS);
  EXPECT_FALSE(rum.include_refs());
  EXPECT_EQ(Wire(rum), "");
}

// IsInitialized descends into sub-messages that are present and skips those that are absent. A
// required field thus matters only once its parent record exists, and one incomplete record at any
// depth fails the whole message.
TEST(MetricsQueryFamilyOps, HowFarInitializationReaches) {
  const struct {
    const char* name;
    std::function<bool()> initialized;
    bool expected;
  } cases[] = {
      {"empty catalogue", [] { return ::MetricObjTypes().IsInitialized(); }, true},
      {"catalogue record lacking node_obj_id",
       [] {
         ::MetricObjTypes t;
         // Calling the mutable_ accessor is enough to make the record present, even though nothing
         // is written into it. The empty catalogue passes; this one fails because the new record
         // lacks its node_obj_id.
         t.mutable_l4_server();
         return t.IsInitialized();
       },
       false},
      {"catalogue records without required fields",
       [] {
         ::MetricObjTypes t;
         t.mutable_collection();
         t.mutable_anomaly();
         t.mutable_healthscore();
         t.mutable_samples_blob();
         t.mutable_samples_dimension();
         return t.IsInitialized();
       },
       true},
      {"RUM sample without navigation timing",
       [] {
         ::RumSampleData d;
         // The address is filled in completely, which leaves the missing navigation timing as the
         // only reason for the failure.
         d.set_node_obj_id("n");
         d.set_url("u");
         d.mutable_client_ip_addr()->set_addr("1.1.1.1");
         d.mutable_client_ip_addr()->set_type(V4);
         return d.IsInitialized();
       },
       false},
      {"RUM sample whose client address lacks its type",
       [] {
         ::RumSampleData d;
         d.set_node_obj_id("n");
         d.set_url("u");
         d.mutable_navigation_timing()->set_id(1);
         // The complete sample further down has no client address at all and passes. The address
         // is therefore optional, but once present it must carry its own required type.
         d.mutable_client_ip_addr()->set_addr("1.1.1.1");
         return d.IsInitialized();
       },
       false},
      {"RUM sample complete",
       [] {
         ::RumSampleData d;
         d.set_node_obj_id("n");
         d.set_url("u");
         d.mutable_navigation_timing()->set_id(1);
         return d.IsInitialized();
       },
       true},
      {"query info without a query", [] { return ::MetricsQueryInfo().IsInitialized(); }, false},
      {"query info whose filter lacks rel_param",
       [] {
         ::MetricsQueryInfo info;
         // The gap sits two levels down, in a filter inside the query, and still fails the outer
         // message.
         info.mutable_metrics_query()->add_filters()->set_op(EQ);
         return info.IsInitialized();
       },
       false},
      {"query info with an empty query",
       [] {
         ::MetricsQueryInfo info;
         // An empty query is enough, since MetricsQuery has no required fields of its own; only
         // its presence counts.
         info.mutable_metrics_query();
         return info.IsInitialized();
       },
       true},
      {"anomaly answer with start, stop and step only",
       [] {
         ::AnomalyzerQueryResponse r;
         r.set_start("a");
         r.set_stop("b");
         // Zero counts as set. The requirement is about presence, not about a useful value.
         r.set_step(0);
         return r.IsInitialized();
       },
       true},
      {"anomaly answer without step",
       [] {
         ::AnomalyzerQueryResponse r;
         r.set_start("a");
         r.set_stop("b");
         return r.IsInitialized();
       },
       false},
      {"anomaly context with an incomplete moving-average context",
       [] {
         ::AnomalyContext c;
         c.mutable_ewma_context()->set_average(1);
         return c.IsInitialized();
       },
       false},
      {"anomaly context with Holt-Winters contexts only",
       [] {
         ::AnomalyContext c;
         c.mutable_hw_at_as_context();
         c.mutable_hw_at_ms_context();
         return c.IsInitialized();
       },
       true},
      {"header whose derivation lacks its function",
       [] {
         ::MetricsDataHeader h;
         h.set_name("n");
         h.mutable_derivation_data()->set_metric_ids("a,b");
         return h.IsInitialized();
       },
       false},
      {"header with statistics and nothing else but a name",
       [] {
         ::MetricsDataHeader h;
         h.set_name("n");
         h.mutable_statistics();
         return h.IsInitialized();
       },
       true},
      {"related entities without the virtual service",
       [] {
         ::VirtualServiceRelatedEntities e;
         return e.IsInitialized();
       },
       false},
  };
  // The case name is attached to the expectation itself, so a failure is identified and the
  // remaining cases still run.
  for (const auto& c : cases) {
    EXPECT_EQ(c.initialized(), c.expected) << c.name;
  }
}

// Clearing a singular sub-message drops its presence bit and empties it but keeps the allocated
// object for reuse. Pointers taken earlier stay valid, though their content is gone. Merging goes
// field by field into existing sub-messages instead of replacing them.
TEST(MetricsQueryFamilyOps, ClearKeepsSubRecordsAndMergeRecurses) {
  ::MetricsDataSeries series;
  series.mutable_header()->set_name("n");
  ASSERT_TRUE(series.IsInitialized());
  const ::MetricsDataHeader* header = &series.header();
  series.Clear();
  EXPECT_FALSE(series.has_header());
  EXPECT_FALSE(series.IsInitialized());
  // mutable_header also makes the header present again, so the series has a header without a name
  // from here on.
  EXPECT_EQ(series.mutable_header(), header);  // the same object, cleared
  EXPECT_FALSE(series.header().has_name());

  ::MetricsDataHeader with_derivation;
  with_derivation.mutable_derivation_data()->set_metric_ids("x");
  const ::MetricsDerivationData* derivation = &with_derivation.derivation_data();
  with_derivation.clear_derivation_data();
  EXPECT_FALSE(with_derivation.has_derivation_data());
  EXPECT_EQ(with_derivation.mutable_derivation_data(), derivation);
  // Reading through the old pointer shows that the retained object was emptied, so stale values
  // cannot reappear when the record is used again.
  EXPECT_FALSE(derivation->has_metric_ids());

  ::MetricObjTypes catalogue;
  catalogue.mutable_se_stats()->set_node_obj_id("s");
  // The kept object no longer has its node_obj_id, but with the presence bit off the
  // initialization check does not look at it.
  catalogue.clear_se_stats();
  EXPECT_FALSE(catalogue.has_se_stats());
  EXPECT_TRUE(catalogue.IsInitialized());

  ::AnomalyData with_ema;
  // Each side sets a different context inside the same anomaly_context. After the merge both are
  // present, and the target's level of 2 survives because the source never set that context.
  with_ema.mutable_anomaly_context()->mutable_ema_context()->set_average(1);
  ::AnomalyData with_hw;
  with_hw.mutable_anomaly_context()->mutable_hw_at_as_context()->set_level(2);
  with_hw.MergeFrom(with_ema);
  EXPECT_TRUE(with_hw.anomaly_context().has_ema_context());
  EXPECT_TRUE(with_hw.anomaly_context().has_hw_at_as_context());
  EXPECT_EQ(with_hw.anomaly_context().hw_at_as_context().level(), 2.0);

  ::VirtualServiceRelatedEntities a, b;
  a.add_servers()->set_slug("s1");
  b.add_servers()->set_slug("s2");
  b.add_pools()->set_slug("p1");
  b.add_serviceengines()->set_slug("e1");
  a.MergeFrom(b);
  ASSERT_EQ(a.servers_size(), 2);
  EXPECT_EQ(a.servers(0).slug(), "s1");
  EXPECT_EQ(a.servers(1).slug(), "s2");
  EXPECT_EQ(a.pools_size(), 1);
  EXPECT_EQ(a.serviceengines_size(), 1);

  ::MetricsQueryResponse r;
  r.set_id("x");
  // Copying normally clears the target before merging. With source and target the same object that
  // would erase the id, so self-copy has to leave the message alone.
  r.CopyFrom(r);
  EXPECT_EQ(r.id(), "x");
}

// These inputs leave required fields out, so they go through ParsePartialFromString;
// ParseFromString would return false for them.
TEST(MetricsQueryFamilyOps, RumSampleQueryReader) {
  // Both encodings of dimensions, in wire order; 99 is kept as field 27.
  ::RumSampleQuery q;
  // DA 01 is 218, or 27 * 8 + 2: a packed block of three bytes, 1, 99 (hex 63) and 2. D8 01 is the
  // same field as a single varint and adds 6. On output 99 moves behind the three known values.
  ASSERT_TRUE(q.ParsePartialFromString(Unhex("DA 01 03 01 63 02 D8 01 06")));
  EXPECT_THAT(q.dimensions(),
              ElementsAre(METRICS_DIMENSION_COUNTRY, METRICS_DIMENSION_OS, METRICS_DIMENSION_BROWSER));
  ASSERT_EQ(Unknown(q).field_count(), 1);
  EXPECT_EQ(Unknown(q).field(0).number(), 27);
  EXPECT_EQ(Unknown(q).field(0).varint(), 99u);
  EXPECT_EQ(Wire(q), "D8 01 01 D8 01 02 D8 01 06 D8 01 63");

  // metric_entity 9 is not stored: the query lacks a required field.
  ::RumSampleQuery r;
  // 50 09 is field 10 with the value 9, 5A 01 76 is field 11 holding "v", and 60 01 is field 12.
  // The rejected entity comes first in the input and last in the output.
  ASSERT_TRUE(r.ParsePartialFromString(Unhex("50 09 5A 01 76 60 01")));
  EXPECT_FALSE(r.has_metric_entity());
  EXPECT_EQ(r.metric_entity(), VSERVER_METRICS_ENTITY);
  EXPECT_TRUE(r.has_entity_uuid());
  EXPECT_TRUE(r.has_sample_type());
  EXPECT_FALSE(r.IsInitialized());
  EXPECT_EQ(Wire(r), "5A 01 76 60 01 50 09");

  // start: absent reads the default; present and empty reads empty.
  ::RumSampleQuery without;
  ASSERT_TRUE(without.ParsePartialFromString(Unhex("5A 01 76")));
  EXPECT_FALSE(without.has_start());
  EXPECT_EQ(without.start(), "1970-01-01T00:00:00");
  ::RumSampleQuery empty_start;
  // C2 01 00 is field 24 with length zero. A zero-length string still sets the presence bit, so
  // the default no longer applies. Callers that treat an empty start as unset have to test for
  // that themselves.
  ASSERT_TRUE(empty_start.ParsePartialFromString(Unhex("C2 01 00")));
  EXPECT_TRUE(empty_start.has_start());
  EXPECT_EQ(empty_start.start(), "");
  // Parsing an empty value into one message must not disturb the default shared by all the others.
  EXPECT_EQ(::RumSampleQuery::default_instance().start(), "1970-01-01T00:00:00");
}

// GetCachedSize only returns what the last ByteSizeLong call stored. It is meaningful only if the
// size was computed after the latest change to the message.
TEST(MetricsQueryFamilyOps, CachedSize) {
  ::MetricsQueryResponse r;
  r.set_metric_id("abc");
  const size_t size = r.ByteSizeLong();
  // One tag byte, one length byte and the three characters of "abc".
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(r.GetCachedSize(), 5);
  const ::MetricsQueryResponse copy(r);
  // Copying takes over the fields but not the cached size, which starts at zero in the new message
  // even though its content would need five bytes.
  EXPECT_EQ(copy.GetCachedSize(), 0);
  r.Clear();
  EXPECT_EQ(r.GetCachedSize(), 5);  // until the size is computed again
  EXPECT_EQ(r.ByteSizeLong(), 0u);
  EXPECT_EQ(r.GetCachedSize(), 0);
}

}  // namespace
