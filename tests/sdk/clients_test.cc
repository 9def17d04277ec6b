// The typed object clients and the client facade against the stand-in REST
// API over HTTPS.
#include "sdk/clients/kuv_client.h"

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "analytics_profile.pb.h"
#include "gslb.pb.h"
#include "pool.pb.h"
#include "tests/support/log_capture.h"
#include "tests/support/rest_standin.h"
#include "utils/system_user_token.h"

namespace {

using kuv::sdk::Error;
using kuv::sdk::KuvClient;
using kuv::sdk::NewKuvClient;
using kuv::sdk::RestObject;
using kuv::testing::LogCapture;
using kuv::testing::RestStandin;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kToken[] = "tok-5e3f-client-secret";

class Clients : public ::testing::Test {
 protected:
  void SetUp() override {
    // The system-user token request honours proxies of the environment: keep them off loopback.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    RestStandin::Options options;
    options.tokens = {kToken};
    std::string error;
    standin_ = RestStandin::Start(options, &error);
    // A fatal failure in SetUp() makes gtest skip the test body, so the tests may use standin_
    // without checking it.
    ASSERT_NE(standin_, nullptr) << error;
  }

  // Hands back facade and error unjudged, so that a test can look at a failed login. The lambda
  // takes the token by copy: the session may call it again for a later login, when the parameter
  // of this call is gone.
  std::pair<KuvClient, Error> Connect(std::string token = kToken) {
    return NewKuvClient(standin_->host(), "admin",
                        {kuv::sdk::SetRefreshAuthTokenCallback([token] { return token; }),
                         kuv::sdk::SetTenant("*"), kuv::sdk::SetCaFile(standin_->ca_file())});
  }

  // EXPECT is used because a gtest ASSERT needs a function that returns void. Clearing the record
  // drops the requests of the login, so a test's own first request has index 0.
  KuvClient Client() {
    auto [client, err] = Connect();
    EXPECT_TRUE(err.ok()) << err.text();
    standin_->ClearRequests();
    // A structured binding is not moved implicitly on return; without std::move this line would
    // ask for a copy.
    return std::move(client);
  }

  std::vector<RestStandin::Request> RequestsOf(const std::string& method) const {
    std::vector<RestStandin::Request> out;
    for (auto& r : standin_->Requests()) {
      if (r.method == method) out.push_back(r);
    }
    return out;
  }

  std::unique_ptr<RestStandin> standin_;
};

TEST_F(Clients, FacadeHoldsOneClientPerTypeOverItsOneSession) {
  KuvClient client = Client();
  ASSERT_NE(client.KuvSession, nullptr);
  // The macro runs for every type in KUV_REST_OBJECT_TYPES, and the counter checks the list
  // itself: a type added or dropped there needs the number below changed too. has_value() is
  // asserted first because the next line dereferences the optional. The pointer comparison also
  // covers the move out of Client(): the typed clients must still point at the session the facade
  // now owns.
  int members = 0;
#define CHECK_MEMBER(Name, Class)                                  \
  ++members;                                                       \
  ASSERT_TRUE(client.Name.has_value()) << #Name;                   \
  EXPECT_EQ(client.Name->kuvSession, client.KuvSession.get()) << #Name;
  KUV_REST_OBJECT_TYPES(CHECK_MEMBER)
#undef CHECK_MEMBER
  EXPECT_EQ(members, 92);
}

TEST_F(Clients, FailedLoginGivesAnEmptyFacadeAndTheSessionError) {
  auto [client, err] = Connect("not-a-token");
  ASSERT_FALSE(err.ok());
  // Null for plain errors, so it is asserted before the fields are read. The verb POST shows that
  // the error is the reply to the login itself, not to the GET of the root that precedes it.
  ASSERT_NE(err.kuv(), nullptr);
  EXPECT_EQ(err.kuv()->httpStatusCode, 401);
  EXPECT_EQ(err.kuv()->verb, "POST");
  EXPECT_EQ(client.KuvSession, nullptr);
#define CHECK_EMPTY(Name, Class) EXPECT_FALSE(client.Name.has_value()) << #Name;
  KUV_REST_OBJECT_TYPES(CHECK_EMPTY)
#undef CHECK_EMPTY
}

// The worker logs in as the system user, with a token asked of the REST API
// at every login.
TEST_F(Clients, LogsInWithTheSystemUsersToken) {
  standin_->Script({.path = "api/system-user-token", .times = 1, .status = 200,
                    .body = std::string(R"({"token":")") + kToken + R"("})"});
  kuv::utils::SystemUserTokenOptions token_options;
  token_options.url = "https://" + standin_->host() + "/api/system-user-token";
  token_options.ca_file = standin_->ca_file();
  auto [client, err] = NewKuvClient(
      standin_->host(), "admin",
      {kuv::sdk::SetRefreshAuthTokenCallback([token_options] { return kuv::utils::GetSystemuserAuthToken(token_options); }),
       kuv::sdk::SetTenant("*"), kuv::sdk::SetCaFile(standin_->ca_file())});
  ASSERT_TRUE(err.ok()) << err.text();
  auto requests = standin_->Requests();
  // The callback runs before the session sends anything of its own: index 0 is the token request,
  // 1 the GET of the root and 2 the login. Client() is not used here, so nothing was cleared and
  // the count covers the whole construction.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/api/system-user-token");
  EXPECT_EQ(requests[2].target, "/login");
  EXPECT_EQ(nlohmann::json::parse(requests[2].body), (nlohmann::json{{"token", kToken}, {"username", "admin"}}));
  EXPECT_TRUE(client.Pool->GetAll().second.ok());
}

// Every type's collection path is "api/" and its name in small letters; the
// data-script set goes by the name the rest of the controller uses.
TEST_F(Clients, EveryTypeListsItsOwnCollection) {
  KuvClient client = Client();
  std::vector<std::string> want;
  // Turns a member name into its path word: Pool gives pool, and one name is mapped by hand. The
  // cast to unsigned char matters because std::tolower is undefined for negative values other than
  // EOF.
  auto lower = [](std::string name) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name == "vsravizevizoset" ? std::string("vsdatascriptset") : name;
  };
#define LIST_ALL(Name, Class)                                   \
  {                                                             \
    auto [list, err] = client.Name->GetAll();                   \
    EXPECT_TRUE(err.ok()) << #Name << ": " << err.text();       \
    EXPECT_TRUE(list.empty()) << #Name;                         \
    want.push_back("/api/" + lower(#Name));                     \
  }
  KUV_REST_OBJECT_TYPES(LIST_ALL)
#undef LIST_ALL
  std::vector<std::string> got;
  for (auto& r : standin_->Requests()) got.push_back(r.target);
  // Both lists follow the order of the type list, so equality also shows that a GetAll() sends
  // exactly one request.
  EXPECT_EQ(got, want);
  EXPECT_THAT(got, ::testing::Contains("/api/vsdatascriptset"));
  EXPECT_THAT(got, ::testing::Contains("/api/vimgrsevmruntime"));
  EXPECT_THAT(got, ::testing::Contains("/api/cloudruntime"));
  EXPECT_THAT(got, ::testing::Contains("/api/pkiprofile"));
}

// A uuid is one path segment whatever it holds.
TEST_F(Clients, AUuidCannotAddressAnotherPath) {
  KuvClient client = Client();
  struct Case {
    std::string uuid;
    std::string target;
  };
  // The characters / ? = and the space are escaped, while dots stay as they are within a longer
  // text. A uuid of two dots alone becomes %2E%2E: left plain it would be a parent segment, and
  // api/pool/.. could be shortened to api/.
  for (const Case& c : {Case{"pool-1a2b", "/api/pool/pool-1a2b"},
                        Case{"../user?x=1 y", "/api/pool/..%2Fuser%3Fx%3D1%20y"},
                        Case{"..", "/api/pool/%2E%2E"},
                        Case{"a.b", "/api/pool/a.b"}}) {
    standin_->ClearRequests();
    // No such pool is stored, so both calls fail; what counts is the recorded target, first of the
    // GET and then of the DELETE.
    EXPECT_FALSE(client.Pool->Get(c.uuid).second.ok());
    EXPECT_FALSE(client.Pool->Delete(c.uuid).ok());
    auto requests = standin_->Requests();
    ASSERT_EQ(requests.size(), 2u) << c.uuid;
    EXPECT_EQ(requests[0].target, c.target);
    EXPECT_EQ(requests[1].target, c.target);
  }
}

TEST_F(Clients, CreateReadUpdateListAndDeleteAPool) {
  KuvClient client = Client();
  RestObject<::Pool> pool;
  pool.msg.set_name("web");
  pool.msg.set_enabled(false);
  pool.msg.set_default_server_port(8080);

  auto [created, err] = client.Pool->Create(&pool);
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->msg.name(), "web");
  EXPECT_FALSE(created->msg.uuid().empty());
  EXPECT_EQ(created->url, "https://" + standin_->host() + "/api/pool/" + created->msg.uuid());
  // The argument is left as it was: the uuid and url are in the new object only.
  EXPECT_TRUE(pool.msg.uuid().empty());
  EXPECT_TRUE(pool.url.empty());
  auto posts = RequestsOf("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, "/api/pool");
  // false is the zero value: left out although the schema's default is true.
  EXPECT_EQ(nlohmann::json::parse(posts[0].body), nlohmann::json::parse(R"({"name":"web","default_server_port":8080})"));

  auto [read, read_err] = client.Pool->Get(created->msg.uuid());
  ASSERT_TRUE(read_err.ok()) << read_err.text();
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->msg.default_server_port(), 8080);

  // Update() has no uuid parameter and takes the uuid from the message. That is why the object
  // read back is changed and sent, not the one first built, whose uuid is still empty.
  read->msg.set_default_server_port(9090);
  auto [updated, update_err] = client.Pool->Update(read.get());
  ASSERT_TRUE(update_err.ok()) << update_err.text();
  ASSERT_NE(updated, nullptr);
  EXPECT_NE(updated.get(), read.get());
  EXPECT_EQ(updated->msg.default_server_port(), 9090);
  auto puts = RequestsOf("PUT");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].target, "/api/pool/" + created->msg.uuid());
  // value() gives an empty text when the member is missing, which cannot equal the url, so this
  // shows that the url read by Get() is sent back.
  EXPECT_EQ(nlohmann::json::parse(puts[0].body).value("url", ""), created->url);

  auto [all, all_err] = client.Pool->GetAll();
  ASSERT_TRUE(all_err.ok()) << all_err.text();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->msg.default_server_port(), 9090);

  EXPECT_TRUE(client.Pool->Delete(created->msg.uuid()).ok());
  auto [gone, gone_err] = client.Pool->Get(created->msg.uuid());
  EXPECT_EQ(gone, nullptr);
  ASSERT_NE(gone_err.kuv(), nullptr);
  EXPECT_EQ(gone_err.kuv()->httpStatusCode, 404);
  EXPECT_EQ(gone_err.text(), "Encountered an error on GET request to URL https://" + standin_->host() +
                                 "/api/pool/" + created->msg.uuid() +
                                 ": HTTP code: 404; error from Kuv: map[detail:Not found.]");
}

// Objects written by a newer controller: values the schema lacks survive a
// Get and an Update that leaves them alone.
TEST_F(Clients, GetThenUpdateKeepsValuesTheSchemaLacks) {
  KuvClient client = Client();
  struct Row {
    const char* name;
    const char* word;
    nlohmann::json object;
  };
  // The odd values sit at different depths: at the top, in a list element and in an object within
  // one. Each must come back in the PUT just as it was stored.
  const std::vector<Row> rows = {
      {"pool", "pool",
       nlohmann::json::parse(R"({"name":"web","lb_algorithm":"LB_ALGORITHM_OF_A_LATER_RELEASE",)"
                             R"("request_queue_depth":-1,"servers":[{"ip":{"addr":"10.0.0.1","type":"V8"}}]})")},
      {"GSLB service", "gslbservice",
       nlohmann::json::parse(R"({"name":"g","domain_names":["a.example"],"ttl":-30,)"
                             R"("pool_algorithm":"GSLB_SERVICE_ALGORITHM_LATER","groups":[{"name":"g1",)"
                             R"("algorithm":"GSLB_ALGORITHM_LATER","members":[{"ip":{"addr":"10.0.0.2","type":"V4"}}]}]})")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string uuid = standin_->AddObject(row.word, row.object);
    const nlohmann::json stored = *standin_->Object(row.word, uuid);  // with its uuid and url
    standin_->ClearRequests();
    Error err;
    if (std::string(row.word) == "pool") {
      auto [got, get_err] = client.Pool->Get(uuid);
      ASSERT_TRUE(get_err.ok()) << get_err.text();
      auto [updated, update_err] = client.Pool->Update(got.get());
      err = update_err;
    } else {
      auto [got, get_err] = client.GslbService->Get(uuid);
      ASSERT_TRUE(get_err.ok()) << get_err.text();
      got->msg.add_domain_names("b.example");  // a change beside the kept values
      auto [updated, update_err] = client.GslbService->Update(got.get());
      err = update_err;
    }
    ASSERT_TRUE(err.ok()) << err.text();
    auto puts = RequestsOf("PUT");
    ASSERT_EQ(puts.size(), 1u);
    // The whole body is compared, not just the odd values. For the second row the wanted domain
    // names become a.example and b.example; the rest must equal what was stored.
    nlohmann::json want = stored;
    if (std::string(row.word) == "gslbservice") want["domain_names"].push_back("b.example");
    EXPECT_EQ(nlohmann::json::parse(puts[0].body), want);
  }
}

TEST_F(Clients, ByNameLookupsAndDeleteByName) {
  KuvClient client = Client();
  standin_->AddObject("pool", {{"name", "one"}});
  standin_->AddObject("pool", {{"name", "twin"}});
  standin_->AddObject("pool", {{"name", "twin"}});

  auto [one, err] = client.Pool->GetByName("one");
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->msg.name(), "one");
  EXPECT_EQ(standin_->Requests().back().target, "/api/pool?name=one");

  struct Case {
    std::string name;
    std::string want;
  };
  // A lookup by name is an error unless it finds exactly one object. These names have zero and two
  // matches, one case on either side of that.
  for (const Case& c : {Case{"none", "No object of type pool with name noneis found"},
                        Case{"twin", "More than one object of type pool with name twinis found"}}) {
    auto [object, lookup_err] = client.Pool->GetByName(c.name);
    EXPECT_EQ(object, nullptr) << c.name;
    EXPECT_EQ(lookup_err.text(), c.want);
    EXPECT_EQ(lookup_err.kuv(), nullptr) << "a plain error";
    standin_->ClearRequests();
    // DeleteByName() starts with the same lookup and hands on its error unchanged, so an ambiguous
    // name deletes neither of the twins.
    EXPECT_EQ(client.Pool->DeleteByName(c.name).text(), c.want);
    EXPECT_TRUE(RequestsOf("DELETE").empty()) << c.name;
  }

  ASSERT_TRUE(client.Pool->DeleteByName("one").ok());
  auto deletes = RequestsOf("DELETE");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].target, "/api/pool/" + one->msg.uuid());
  EXPECT_FALSE(standin_->Object("pool", one->msg.uuid()).has_value());
}

TEST_F(Clients, GetAllReadsOnlyTheFirstPage) {
  KuvClient client = Client();
  for (int i = 0; i < 5; ++i) standin_->AddObject("pool", {{"name", "p" + std::to_string(i)}});
  // Five objects with pages of two: the list is p0 and p1, and the single recorded request shows
  // that no further page is asked for. A caller with more objects than a page holds gets a part of
  // them and no error.
  standin_->SetPageSize(2);
  auto [list, err] = client.Pool->GetAll();
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->msg.name(), "p0");
  EXPECT_EQ(list[1]->msg.name(), "p1");
  EXPECT_EQ(standin_->Requests().size(), 1u);
}

TEST_F(Clients, NoContentGivesNoObjectAndNoError) {
  KuvClient client = Client();
  RestObject<::Pool> pool;
  pool.msg.set_uuid("pool-1");
  pool.msg.set_name("p");
  // One use for each of the three calls below. The pool has a uuid because Update() would
  // otherwise refuse before sending.
  standin_->Script({.path = "", .times = 3, .status = 204});
  auto [got, get_err] = client.Pool->Get("pool-1");
  auto [created, create_err] = client.Pool->Create(&pool);
  auto [updated, update_err] = client.Pool->Update(&pool);
  // ok() alone does not promise an object, so callers must check the pointer as well before they
  // use it.
  EXPECT_TRUE(get_err.ok() && create_err.ok() && update_err.ok());
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(created, nullptr);
  EXPECT_EQ(updated, nullptr);
}

// A call that would address the collection instead of one object, or has no
// object to send, is refused before anything is sent.
TEST_F(Clients, RefusesCallsWithoutUuidOrObject) {
  KuvClient client = Client();
  RestObject<::Pool> no_uuid;
  no_uuid.msg.set_name("p");
  EXPECT_EQ(client.Pool->Get("").second.text(), "uuid not specified");
  EXPECT_EQ(client.Pool->Delete("").text(), "uuid not specified");
  EXPECT_EQ(client.Pool->Update(&no_uuid).second.text(), "uuid not specified");
  EXPECT_EQ(client.Pool->Update(nullptr).second.text(), "object not specified");
  EXPECT_EQ(client.Pool->Create(nullptr).second.text(), "object not specified");
  // A lookup whose only result is null has no uuid to delete.
  standin_->Script({.path = "api/pool", .times = 1, .status = 200, .body = R"({"count":1,"results":[null]})"});
  // The reply passes as a single match, its count being 1, but the entry is null and yields no
  // object.
  EXPECT_EQ(client.Pool->DeleteByName("ghost").text(), "lookup by name found no object");
  for (auto& r : standin_->Requests()) EXPECT_NE(r.method, "DELETE");
  EXPECT_EQ(standin_->Requests().size(), 1u);
}

TEST_F(Clients, AnObjectWithoutJsonFormIsNotSent) {
  KuvClient client = Client();
  RestObject<::AnalyticsProfile> profile;
  profile.msg.set_uuid("analyticsprofile-1");
  profile.msg.set_name("ap");
  // NaN has no JSON form. The uuid is set above so that Update() fails on this value and not on a
  // missing uuid.
  profile.msg.set_apdex_response_tolerated_factor(std::nan(""));
  auto [created, err] = client.AnalyticsProfile->Create(&profile);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(created, nullptr);
  auto [updated, update_err] = client.AnalyticsProfile->Update(&profile);
  EXPECT_FALSE(update_err.ok());
  EXPECT_TRUE(standin_->Requests().empty());
}

TEST_F(Clients, AReplyOfTheWrongFormIsAnError) {
  KuvClient client = Client();
  standin_->Script({.path = "api/pool/pool-9", .times = 1, .status = 200,
                    .body = R"({"uuid":"pool-9","name":"p","default_server_port":"eighty"})"});
  // The body is valid JSON, but a text stands where the message has a number. The transfer itself
  // succeeded with 200, so the error is a plain one without HTTP details.
  auto [pool, err] = client.Pool->Get("pool-9");
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(err.kuv(), nullptr);
  standin_->Script({.path = "api/pool/pool-9", .times = 1, .status = 200, .body = "{not json"});
  EXPECT_FALSE(client.Pool->Get("pool-9").second.ok());
}

// Clients of one facade share the login: the second request carries the
// session id and the CSRF token that the first reply set.
TEST_F(Clients, TypedClientsShareTheSession) {
  KuvClient client = Client();
  standin_->Script({.path = "api/pool", .times = 1, .status = 200, .body = R"({"count":0,"results":[]})",
                    .headers = {{"Set-Cookie", "csrftoken=fresh-csrf-value; Path=/"}}});
  ASSERT_TRUE(client.Pool->GetAll().second.ok());
  RestObject<::VirtualService> vs;
  vs.msg.set_name("vs");
  auto [created, err] = client.VirtualService->Create(&vs);
  ASSERT_TRUE(err.ok()) << err.text();
  auto requests = standin_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Header("x-csrftoken"), "fresh-csrf-value");
  EXPECT_EQ(requests[1].cookies.at("csrftoken"), "fresh-csrf-value");
  EXPECT_EQ(requests[1].cookies.at("sessionid"), requests[0].cookies.at("sessionid"));
  // Without this, two empty session ids would satisfy the comparison above.
  EXPECT_FALSE(requests[0].cookies.at("sessionid").empty());
}

// Secret fields of objects reach the server but never the log, even with
// the request dumps of the verbose log on.
TEST_F(Clients, SecretFieldsStayOutOfTheLog) {
  constexpr char kSitePassword[] = "site-pw-77c1d";
  const int verbosity = FLAGS_v;
  // Raised before the capture and the login, so that the dumps of the login are searched too. The
  // cleanup restores the old level even when an ASSERT leaves the test early.
  FLAGS_v = 1;
  absl::Cleanup restore = [verbosity] { FLAGS_v = verbosity; };
  LogCapture log;
  KuvClient client = Client();
  RestObject<::Gslb> gslb;
  gslb.msg.set_name("g");
  ::GslbSite* site = gslb.msg.add_sites();
  site->set_name("s");
  site->set_cluster_uuid("cluster-1");
  site->set_username("admin");
  site->set_password(kSitePassword);
  auto [created, err] = client.Gslb->Create(&gslb);
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->msg.sites(0).password(), kSitePassword);
  EXPECT_THAT(RequestsOf("POST").back().body, HasSubstr(kSitePassword));
  // Shows that the search had something to look at: cluster-1 is a harmless value of the same
  // body. With the dumps off, the checks for absent secrets would pass without meaning anything.
  bool logged_body = false;
  for (const auto& line : log.Lines()) {
    EXPECT_THAT(line.text, Not(HasSubstr(kSitePassword)));
    EXPECT_THAT(line.text, Not(HasSubstr(kToken)));
    for (const std::string& secret : standin_->IssuedSecrets()) EXPECT_THAT(line.text, Not(HasSubstr(secret)));
    logged_body = logged_body || line.text.find("\"cluster-1\"") != std::string::npos;
  }
  EXPECT_TRUE(logged_body) << "the request body is logged, masked";
}

}  // namespace
