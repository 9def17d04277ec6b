// se_log.proto: log queries, the log message in which the worker sends its
// events to the local event listener, log commands and indexing tasks. File
// frame, declared defaults (explicit zero and false ones included), the
// declaration order that differs from the wire order, required fields and
// unknown enum numbers.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "se_log.pb.h"
#include "schema_test_support.h"

namespace {

using namespace kuv::testing::schema;

TEST(SeLogFile, Frame) {
  ExpectFileFrame({"se_log.proto",
                   {"options.proto", "log_common.proto", "events.proto", "alerts.proto"},
                   {"BackendServerConnection", "FileInfo", "LogMessage", "LogQuery", "LogCommand",
                    "IndexingTaskRequest", "IndexingTaskResponse", "LogOrcMessage"},
                   {"SeTraceLevel", "SeLogLevel", "HttpRequestType", "ClientType", "QueryLogsType",
                    "QueryRangeType", "LogCommandString"}},
                  {.proto2 = true, .no_file_options = true, .no_nested_enums = true,
                   .no_oneofs = true});
}

TEST(SeLogFile, EnumNumbers) {
  struct Case {
    const google::protobuf::EnumDescriptor* e;
    std::vector<int> numbers;
  };
  const Case cases[] = {
      {SeTraceLevel_descriptor(), {0, 1, 2, 3}},
      {SeLogLevel_descriptor(), {0, 1, 2, 3}},
      {HttpRequestType_descriptor(), {1, 2}},
      {ClientType_descriptor(), {1, 2, 3}},
      {QueryLogsType_descriptor(), {0, 1, 2}},
      {QueryRangeType_descriptor(), {0, 1}},
      {LogCommandString_descriptor(), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
  };
  for (const Case& c : cases) EXPECT_EQ(Numbers(c.e), c.numbers) << c.e->name();
  EXPECT_EQ(LogCommandString_Name(LOG_CMD_SET_VS_TENANT_MAP), "LOG_CMD_SET_VS_TENANT_MAP");
}

TEST(SeLogFile, DeclarationOrderIsNotNumberOrder) {
  EXPECT_EQ(DeclaredNumbers(LogQuery::descriptor()),
            (std::vector<int>{2, 9, 1, 100, 3, 4, 13, 5, 17, 14, 22, 23, 16, 6, 7, 15, 21, 19, 20,
                              25, 18, 24, 26, 27, 28, 29, 30}));
  EXPECT_EQ(DeclaredNumbers(LogMessage::descriptor()),
            (std::vector<int>{7, 13, 14, 1, 2, 10, 11, 20, 3, 5, 4, 6, 8, 9, 15, 16, 17, 12, 18,
                              19}));
}

TEST(LogQueryRecord, DefaultsDeclaredAndRead) {
  EXPECT_EQ(DeclaredDefaults(LogQuery::descriptor()),
            "type=QUERY_CONN_LOGS, qrtype=QUERY_RANGE_TIME, start=0, page_size=10, adf=true, "
            "udf=false, nf=false, format=\"json\", page=1, step=\"0\", expstep=false, timeout=5, "
            "download=false, debug=false, js_compat=false");

  LogQuery q;
  EXPECT_EQ(q.type(), QUERY_CONN_LOGS);
  EXPECT_EQ(q.qrtype(), QUERY_RANGE_TIME);
  EXPECT_EQ(q.page_size(), 10u);
  EXPECT_EQ(q.page(), 1u);
  EXPECT_TRUE(q.adf());
  EXPECT_EQ(q.format(), "json");
  EXPECT_EQ(q.step(), "0");
  EXPECT_EQ(q.timeout(), 5u);
  EXPECT_FALSE(q.IsInitialized());
  EXPECT_EQ(q.InitializationErrorString(), "query_id, virtualservice");

  q.set_virtualservice("vs");
  q.set_query_id(7);
  q.set_download(true);  // the download defaults are the log manager's, not the schema's
  EXPECT_EQ(q.format(), "json");
  q.clear_download();
  EXPECT_EQ(Wire(q), "0A 02 76 73 48 07");

  q.set_type(QUERY_CONN_LOGS);
  q.set_qrtype(QUERY_RANGE_SEQ);
  q.set_js_compat(true);
  EXPECT_EQ(Wire(q), "0A 02 76 73 10 00 48 07 F0 01 01 A0 06 00");

  q.Clear();
  EXPECT_EQ(q.step(), "0");
  EXPECT_FALSE(q.has_type());
}

TEST(LogQueryRecord, HelpTexts) {
  const Descriptor* d = LogQuery::descriptor();
  const std::map<std::string, std::string> some = {
      {"virtualservice", "REQUIRED; Specify VS ID for scoping the results"},
      {"format", "OPTIONAL: choose a format for the data; Options={'json','csv','txt'}; "
                 "DEFAULT='json'"},
      {"step", "OPTIONAL; Specify step values for each groupby fieldresults; This outputs a JSON "
               "object, by default, with counts of logs that fall in each step, along with the "
               "timestamp of the end of the step; TBD: Summarization functions for other columns "
               "DEFAULT=0"},
  };
  for (const auto& [field, help] : some) {
    EXPECT_EQ(d->FindFieldByName(field)->options().GetExtension(f_description), help) << field;
  }
  for (const char* none : {"query_id", "qrtype", "timezone", "adf_file", "last_rsynced_file",
                           "ses"}) {
    EXPECT_EQ(d->FindFieldByName(none)->options().ByteSizeLong(), 0u) << none;
  }
}

TEST(LogMessageRecord, AsTheWorkerSendsIt) {
  LogMessage m;
  EventLog* e = m.add_eventlogs();
  e->set_report_timestamp(uint64_t{1} << 32);
  e->set_event_id(CC_IP_ATTACHED);
  e->set_module(CLOUD_CONNECTOR);
  EXPECT_EQ(Wire(m), "52 0B 08 80 80 80 80 10 18 9E 55 20 0D");
  EXPECT_TRUE(m.IsInitialized());

  LogMessage back;
  ASSERT_TRUE(back.ParseFromString(m.SerializeAsString()));
  EXPECT_FALSE(back.has_ctype());
  EXPECT_EQ(back.ctype(), CLIENT_LOG_SENDER);

  back.set_ctype(CLIENT_QUERIER);
  back.Clear();
  EXPECT_EQ(back.ctype(), CLIENT_LOG_SENDER);
  EXPECT_EQ(back.eventlogs_size(), 0);
}

TEST(LogMessageRecord, RequiredFieldsOfHeldRecords) {
  LogMessage m;
  EXPECT_TRUE(m.IsInitialized());
  m.add_uptodate_files()->set_filename("f");
  EXPECT_FALSE(m.IsInitialized());
  EXPECT_EQ(m.InitializationErrorString(), "uptodate_files[0].mod_timestamp");
  m.mutable_uptodate_files(0)->set_mod_timestamp("t");
  m.mutable_lcmd();
  EXPECT_EQ(m.InitializationErrorString(), "lcmd.cmd");

  // Written in number order whatever the declaration order.
  LogMessage w;
  w.set_root_qid(1);
  w.set_ctype(CLIENT_QUERIER);
  w.add_applogs();
  EXPECT_EQ(Wire(w), "0A 00 38 02 A0 01 01");
}

TEST(LogCommandsAndTasks, UnknownCommandsAndRequiredFields) {
  auto cmd = Parse("LogCommand", "08 0C");
  const LogCommand& c = static_cast<const LogCommand&>(*cmd);
  EXPECT_FALSE(c.has_cmd());
  EXPECT_FALSE(c.IsInitialized());
  EXPECT_EQ(UnknownVarints(c, 1), std::vector<uint64_t>{12});

  LogCommand del;
  del.set_cmd(LOG_CMD_DELETE_VS);
  EXPECT_EQ(Wire(del), "08 00");
  EXPECT_TRUE(del.IsInitialized());

  auto ctype = Parse("LogMessage", "38 00");
  EXPECT_FALSE(static_cast<const LogMessage&>(*ctype).has_ctype());
  EXPECT_EQ(UnknownVarints(*ctype, 7), std::vector<uint64_t>{0});

  IndexingTaskRequest req;
  EXPECT_TRUE(req.IsInitialized());
  EXPECT_EQ(Wire(req), "");
  IndexingTaskResponse rsp;
  EXPECT_FALSE(rsp.IsInitialized());
  rsp.set_success(false);
  EXPECT_EQ(Wire(rsp), "20 00");
  EXPECT_EQ(IndexingTaskRequest::descriptor()->FindFieldByName("filepos")->type(),
            google::protobuf::FieldDescriptor::TYPE_UINT64);
  EXPECT_EQ(IndexingTaskResponse::descriptor()->FindFieldByName("filepos")->type(),
            google::protobuf::FieldDescriptor::TYPE_UINT32);

  BackendServerConnection b;
  b.mutable_ip()->set_addr("10.0.0.1");
  b.set_dport(80);
  b.set_sport(1);
  EXPECT_EQ(b.InitializationErrorString(), "ip.type");
  LogOrcMessage o;
  o.add_info("i");
  EXPECT_EQ(o.InitializationErrorString(), "event");
}

}  // namespace
