// The print-agent client against the test agent on loopback.
#include "internal/odoo/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/base/io.h"
#include "internal/odoo/reply.h"
#include "internal/odoo/test_agent.h"
#include "internal/testutil/log_capture.h"

namespace tarnwick::odoo {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::Agent;
using testing::kToken;

constexpr const char* kPoll = "/print_agent/poll";
constexpr const char* kResult = "/print_agent/result";

// Each test gets its own agent, so recorded calls and pending misbehaviour do not leak between
// tests. A failed assertion in SetUp keeps the test body from running.
struct ClientTest : ::testing::Test {
  void SetUp() override {
    TW_REQUIRE_PROGRAM("python3");
    agent = std::make_unique<Agent>(dir.path());
    ASSERT_TRUE(agent->ok());
  }
  // Declared before agent, so the agent is destroyed first and its directory outlives it.
  testutil::TempDir dir{"odoo-client"};
  std::unique_ptr<Agent> agent;
  base::Context ctx = base::Context::Background();
};

TEST_F(ClientTest, PollSendsTheEnvelopeHeadersAndNames) {
  Client c(agent->url() + "//", kToken, "prod");
  // Read before the poll, since it predicts the id that poll will take from the shared counter.
  const int64_t id = NextRequestID();
  auto jobs = c.Poll(ctx, {"Office", "Labels"});
  ASSERT_TRUE(jobs) << jobs.error().Text();
  EXPECT_TRUE(jobs->empty());
  auto calls = agent->Calls(kPoll);
  ASSERT_EQ(calls.size(), 1u) << "the trailing slashes are dropped before the path";
  const json& req = calls[0]["request"];
  EXPECT_EQ(req["jsonrpc"], "2.0");
  EXPECT_EQ(req["method"], "call");
  EXPECT_EQ(req["id"], id);
  // JSON objects compare without regard to key order, so this checks the full set of params,
  // including the token that call adds, but not their sequence.
  EXPECT_EQ(
      req["params"],
      (json{{"version", "2.2.0"}, {"system_queues", {"Office", "Labels"}}, {"token", kToken}}));
  const json& h = calls[0]["headers"];
  EXPECT_EQ(h["content-type"], "application/json");
  EXPECT_EQ(h["user-agent"], "tarnwick/2.2.0");
  EXPECT_EQ(h["x-odoo-database"], "prod");

  Client noDB(agent->url(), kToken, "");
  // An empty database name and an empty printer list are the two edge cases here: the header must
  // be left out and the list must still be an array.
  ASSERT_TRUE(noDB.Poll(ctx, {}));
  calls = agent->Calls(kPoll);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["request"]["id"], id + 1) << "one counter for every client";
  EXPECT_EQ(calls[1]["params"]["system_queues"], json::array()) << "never null";
  EXPECT_FALSE(calls[1]["headers"].contains("x-odoo-database"));
}

TEST_F(ClientTest, MoreThanFiftyPrintersWarnOncePerClient) {
  testutil::LogCapture logs;
  std::vector<std::string> names;
  // 73 names, P0 to P72, go over the limit of 50 by 23; the last one sent must then be P49, at
  // index 49.
  for (int i = 0; i < 73; i++) names.push_back("P" + std::to_string(i));
  Client c(agent->url(), kToken, "");
  ASSERT_TRUE(c.Poll(ctx, names));
  ASSERT_TRUE(c.Poll(ctx, names));
  auto calls = agent->Calls(kPoll);
  ASSERT_EQ(calls.size(), 2u);
  for (auto& call : calls) {
    ASSERT_EQ(call["params"]["system_queues"].size(), 50u);
    EXPECT_EQ(call["params"]["system_queues"][49], "P49");
  }
  auto w = logs->With("odoo: more printers than Odoo takes, reporting only the first");
  // Two polls were cut short but only the first may log, which shows the flag lives in the client
  // and not in the call.
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].level, base::log::Level::kWarn);
  EXPECT_EQ(w[0].Get("reported"), "50");
  EXPECT_EQ(w[0].Get("total"), "73");
}

// Checks decodeJob's fallbacks: wrongly typed text becomes empty and an unusable port becomes 0,
// while a wrongly typed id is the one thing that fails.
TEST_F(ClientTest, JobsDecodeTolerantly) {
  agent->SetJobs(json::array({
      {{"id", 7},
       {"title", false},
       {"content_type", "zpl"},
       {"connection", "raw"},
       {"host", nullptr},
       {"port", 9100.0},
       {"queue", 12},
       {"content", "XlhBXlha"},
       {"force", true}},
      {{"id", 8},
       {"title", "Slip"},
       {"content_type", "pdf"},
       {"connection", "raw"},
       {"host", "10.0.0.9"},
       {"port", "9100"},
       {"content", nullptr}},
  }));
  Client c(agent->url(), kToken, "");
  auto jobs = c.Poll(ctx, {});
  ASSERT_TRUE(jobs) << jobs.error().Text();
  ASSERT_EQ(jobs->size(), 2u);
  const RemoteJob& a = (*jobs)[0];
  // In the first job title is a boolean, host null and queue a number, so all three come back
  // empty. Port 9100.0 is a float and is truncated to 9100, and the eight base64 characters set
  // ContentSize to 8.
  EXPECT_EQ(a.ID, 7);
  EXPECT_EQ(a.Title, "");
  EXPECT_EQ(a.Host, "");
  EXPECT_EQ(a.Port, 9100);
  EXPECT_EQ(a.Queue, "");
  EXPECT_EQ(a.Content, "XlhBXlha");
  EXPECT_EQ(a.ContentSize, 8);
  const RemoteJob& b = (*jobs)[1];
  EXPECT_EQ(b.Title, "Slip");
  // The port was the string "9100", which is not converted. The null content is no string either,
  // so it leaves the size at 0.
  EXPECT_EQ(b.Port, 0);
  EXPECT_EQ(b.Content, "");
  EXPECT_EQ(b.ContentSize, 0);

  // A non-integer id fails the whole poll.
  for (json id : {json(7.5), json("7"), json(true)}) {
    // A fraction, a numeric string and a boolean all miss both integer branches of decodeJob, and
    // the one bad job turns the whole poll into the malformed-result error.
    SCOPED_TRACE(id.dump());
    agent->SetJobs(json::array({{{"id", id}, {"connection", "raw"}, {"force", true}}}));
    auto bad = c.Poll(ctx, {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "odoo /print_agent/poll: malformed result");
  }
}

// Each way the agent misbehaves gives its own error.
TEST_F(ClientTest, MisbehavingAgent) {
  // The rows follow call's checks and then Poll's: "noresult" stops in call, while "badresult" and
  // "nojobs" get through it and fail when Poll looks for the jobs array.
  struct Case {
    std::string mode;
    std::string want;
  } cases[] = {
      {"refuse", "odoo: token refused"},
      {"rpcerror", "odoo /print_agent/poll: jsonrpc error odoo.exceptions.UserError"},
      {"noname", "odoo /print_agent/poll: jsonrpc error unknown"},
      {"garbage", "odoo /print_agent/poll: unexpected response"},
      {"close", "odoo /print_agent/poll: unexpected response"},
      {"http502", "odoo /print_agent/poll: HTTP 502"},
      {"noresult", "odoo /print_agent/poll: response has no result"},
      {"badresult", "odoo /print_agent/poll: malformed result"},
      {"nojobs", "odoo /print_agent/poll: malformed result"},
  };
  Client c(agent->url(), kToken, "");
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.mode);
    // The 1 limits the fault to a single call, so the second poll of each round shows that the
    // same client recovers without being rebuilt.
    agent->Misbehave(kPoll, tc.mode, 1);
    auto r = c.Poll(ctx, {"Office"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), tc.want);
    // Only the refusal may match ErrTokenRefused; a plain JSON-RPC error must not be taken for a
    // bad token.
    EXPECT_EQ(base::Is(r.error(), ErrTokenRefused), tc.mode == "refuse");
    EXPECT_TRUE(c.Poll(ctx, {"Office"})) << "the agent answers well again";
  }
  // A token the agent does not know is refused like the switch above.
  Client wrong(agent->url(), "nope", "");
  auto r = wrong.Poll(ctx, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrTokenRefused));
}

TEST_F(ClientTest, TransportFailuresNameThePathAndTheBareCause) {
  // An agent that does not answer within the client's time-out.
  agent->Misbehave(kPoll, "hang", 1, 5);
  http::ClientOptions o;
  o.timeout = 500ms;
  // The client passed in brings its own 500 ms limit, which replaces the 30-second default and
  // keeps the test short.
  Client slow(agent->url(), kToken, "", http::Client(o));
  auto r = slow.Poll(ctx, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("odoo /print_agent/poll: ")) << r.error().Text();
  // The HTTP layer's wrapper text, with method and address, must be gone: call formats only the
  // cause held inside the URLError.
  EXPECT_EQ(r.error().Text().find("Post \""), std::string::npos) << r.error().Text();
  // Either error is accepted as a time-out. The cause must stay reachable through base::Is
  // although the text was rebuilt.
  EXPECT_TRUE(base::Is(r.error(), base::ErrTimeout) ||
              base::Is(r.error(), base::ErrDeadlineExceeded))
      << r.error().Text();

  // A slow answer within the time-out is fine.
  agent->Misbehave(kPoll, "slow", 1, 0.3);
  Client patient(agent->url(), kToken, "");
  EXPECT_TRUE(patient.Poll(ctx, {}));

  // Nothing is expected to listen on a free port, so the dial is refused. Going through Result
  // also shows that the message names the path of the call made.
  Client refused("http://127.0.0.1:" + std::to_string(testutil::FreePort()), kToken, "");
  auto rr = refused.Result(ctx, 1, true, "");
  ASSERT_FALSE(rr);
  EXPECT_TRUE(base::Is(rr.error(), base::ErrConnRefused)) << rr.error().Text();
  EXPECT_TRUE(rr.error().Text().starts_with("odoo /print_agent/result: dial tcp"))
      << rr.error().Text();

  // The bracket is never closed, so no request can be made. The error is then not a URLError and
  // takes call's "bad url" branch.
  Client bad("http://[::1/odoo", kToken, "");
  auto br = bad.Poll(ctx, {});
  ASSERT_FALSE(br);
  EXPECT_EQ(br.error().Text(), "odoo /print_agent/poll: bad url");
}

// Cancelling from another thread must end a poll that is waiting on a silent agent, and the error
// must still match ErrCanceled.
TEST_F(ClientTest, AStopEndsACallInFlight) {
  agent->Misbehave(kPoll, "hang", 1, 20);
  Client c(agent->url(), kToken, "");
  auto [cctx, cancel] = base::WithCancel(ctx);
  // The init-capture copies cancel into the thread, so the lambda does not depend on the
  // structured binding.
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = c.Poll(cctx, {});
  // Joined before the first assertion, because an early return with a joinable thread would
  // terminate the process.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Text();
  // Ten seconds is far above the 300 ms delay but below the client's 30-second default, so a poll
  // ended by its own time-out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(ClientTest, ResultSendsTheOutcome) {
  // The job has to be known to the agent before its outcome is reported, so that the first report
  // is accepted.
  agent->SetJobs(json::array({testing::RawJob(5, "10.0.0.9", 9100, "^XA^XZ")}));
  Client c(agent->url(), kToken, "");
  auto ok = c.Result(ctx, 5, true, "");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_TRUE(*ok);
  // The second report for job 5 succeeds as a call and returns false: a refused outcome is a
  // value, not an error.
  auto again = c.Result(ctx, 5, false, "printer disabled");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "the agent takes one outcome per job";
  auto calls = agent->Calls(kResult);
  ASSERT_EQ(calls.size(), 2u);
  // The empty error text must arrive as null and not as "".
  EXPECT_EQ(calls[0]["params"],
            (json{{"job_id", 5}, {"ok", true}, {"error", nullptr}, {"token", kToken}}));
  EXPECT_EQ(calls[1]["params"]["error"], "printer disabled");
  EXPECT_EQ(calls[1]["params"]["ok"], false);

  agent->Misbehave(kResult, "badresult", 1);
  auto bad = c.Result(ctx, 5, true, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "odoo /print_agent/result: malformed result");
}

// The reader keeps documents within the budget, leaves later ones for the
// next poll and measures, without keeping, a text over the cap.
TEST(DecodeReply, DocumentsOverTheBudgetOrTheCap) {
  // Builds a whole reply with one job per content string and ids from 1. dump escapes quotes,
  // backslashes and newlines but leaves other UTF-8 bytes as they are.
  auto body = [](std::vector<std::string> contents) {
    json jobs = json::array();
    for (size_t i = 0; i < contents.size(); i++)
      jobs.push_back({{"id", i + 1}, {"title", "t"}, {"content", contents[i]}});
    return json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"jobs", jobs}}}}.dump();
  };
  // The least budget a reply of these jobs with empty documents decodes in:
  // what its structure costs.
  auto structure = [&](size_t jobs) {
    std::string t = body(std::vector<std::string>(jobs, ""));
    int64_t lo = 0, hi = 1 << 20;
    // A binary search for the smallest budget that decodes, which assumes that a larger budget
    // never fails where a smaller one passed. Each probe needs a fresh reader because decoding
    // consumes it.
    while (lo < hi) {
      int64_t mid = (lo + hi) / 2;
      base::io::StringReader sr(t);
      if (decodeReply(sr, mid, 1000))
        hi = mid;
      else
        lo = mid + 1;
    }
    return lo;
  };
  const std::string big(400, 'A');
  // Escapes and multi-byte characters around the cut stay valid JSON.
  const std::string tricky = std::string(95, 'B') + "\\\"\n\u00e9\u20ac" + std::string(300, 'C');
  std::string text = body({big, "QUJD", tricky, big, big, "QUJD"});
  base::io::StringReader r(text);
  // The spare 100 is too little for any of the 400-byte texts but plenty for the two four-byte
  // ones. The cap of 100 is what rules the long ones out, so they count as measured and not as
  // deferred.
  auto rep = decodeReply(r, structure(6) + 100, 100);
  ASSERT_TRUE(rep) << rep.error().Text();
  ASSERT_EQ(rep->contents.size(), 6u);
  const auto& c = rep->contents;
  EXPECT_FALSE(c[0].kept);
  EXPECT_FALSE(c[0].deferred) << "over the cap: measured, not kept";
  EXPECT_EQ(c[0].size, 400);
  EXPECT_TRUE(c[1].kept);
  EXPECT_EQ(c[1].text, "QUJD");
  EXPECT_FALSE(c[2].kept);
  // The text holds 95 + 8 + 300 = 403 bytes, and byte 100 falls exactly between its two multi-byte
  // characters. The title read after this job's neighbours shows the parser stayed in step.
  EXPECT_GE(c[2].size, 100);
  EXPECT_EQ((*rep->result)["jobs"][2]["title"], "t");

  // Under the cap but over what is left of the budget: left for later.
  std::string mid(300, 'M');
  // (The third is longer than what the rest of the reply's structure takes,
  // which the budget must still hold when it is read.)
  text = body({mid, mid, std::string(3000, 'N'), "QUJD"});
  base::io::StringReader r2(text);
  // 600 pays for the two 300-byte texts and 200 is spare. The 3000-byte text is under the cap of
  // 4000, so only the budget can keep it out, and skipping it must not use up what the last four
  // bytes need.
  const int64_t room = structure(4) + 600 + 200;
  rep = decodeReply(r2, room, 4000);
  ASSERT_TRUE(rep) << rep.error().Text() << " in " << room;
  EXPECT_TRUE(rep->contents[0].kept);
  EXPECT_TRUE(rep->contents[1].kept);
  EXPECT_TRUE(rep->contents[2].deferred);
  EXPECT_EQ(rep->contents[2].size, 3000);
  EXPECT_TRUE(rep->contents[3].kept) << "a small one after it still fits";

  // Long texts arrive whole, with or without escapes and non-ASCII.
  const std::string plain(3000, 'Q');
  const std::string mixed =
      std::string(2000, 'a') + "\"\\/\n\u00e9\u20ac\U0001F600" + std::string(2000, 'b');
  text = json{{"result",
               {{"jobs", json::array({{{"id", 1}, {"title", mixed}, {"content", plain}},
                                      {{"id", 2}, {"content", mixed}}})}}}}
             .dump();
  // Budget and cap are both 1 MiB here, so neither limit interferes and only the copying of long
  // strings is tested.
  base::io::StringReader r5(text);
  rep = decodeReply(r5, 1 << 20, 1 << 20);
  ASSERT_TRUE(rep) << rep.error().Text();
  EXPECT_EQ(rep->contents[0].text, plain);
  EXPECT_EQ(rep->contents[1].text, mixed);
  EXPECT_EQ((*rep->result)["jobs"][0]["title"], mixed);

  // Anything else over the budget or the cap is a bad reply.
  text = json{{"result", {{"jobs", json::array()}, {"note", std::string(200, 'x')}}}}.dump();
  base::io::StringReader r3(text);
  // The 200-byte note is over the cap of 100 while the budget is ample; the tolerance for long
  // texts is for job documents only.
  EXPECT_FALSE(decodeReply(r3, 10000, 100));
  base::io::StringReader r4(text);
  // Now the cap of 1000 would allow the note, but a budget of 150 cannot hold it.
  EXPECT_FALSE(decodeReply(r4, 150, 1000));
}

// A reply nested deeper than 64 levels is refused as it is read, however
// little it would take otherwise; 64 levels are read.
TEST(DecodeReply, DeepNestingIsRefused) {
  // Puts depth nested arrays under a key the client does not use, so the limit must hold for
  // ignored parts of the reply too.
  auto reply = [](int depth) {
    return R"({"result":{"jobs":[],"x":)" + std::string(depth, '[') + std::string(depth, ']') +
           "}}";
  };
  // The reply's own object and result take two levels.
  const std::string shallow = reply(62);
  // 62 arrays plus the two outer objects make exactly 64 levels, the deepest reply accepted.
  base::io::StringReader ok(shallow);
  auto got = decodeReply(ok, kMaxReply, kMaxContentText);
  EXPECT_TRUE(got) << got.error().Text();
  // 63 is the first depth over the limit, at 65 levels. The last case is about 16 MB of brackets,
  // less text than kMaxReply allows, so it must be turned away for its depth without exhausting
  // the stack.
  for (int depth : {63, 1000, 8'000'000}) {
    SCOPED_TRACE(depth);
    const std::string deep = reply(depth);
    base::io::StringReader r(deep);
    EXPECT_FALSE(decodeReply(r, kMaxReply, kMaxContentText));
  }
}

}  // namespace
}  // namespace tarnwick::odoo
