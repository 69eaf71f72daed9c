/*
 * Tests http::Router, covering the registration of routes, nested subrouters and middleware, and
 * then the dispatch of requests through them. Each request runs on a private io_context against a
 * FakeWriter that records headers, statuses and body. The recording handlers and stages push
 * name:id entries into a shared trace. From that trace each case checks which stages ran, in what
 * order, and what the id path parameter was bound to. The table test covers trailing slashes,
 * percent escapes, absolute targets and 404 and 405 answers. Further tests cover error headers,
 * the request fields the router fills in, ToHandler lifetime, registration errors and the
 * precedence of fixed segments.
 */
#include "http/router.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace {

// Records what a handler wrote, as the server would see it.
class FakeWriter : public http::ResponseWriter {
 public:
  // The header object is exposed directly, so tests can preset headers before serving and inspect
  // them after.
  http::Header& header() override { return header_; }
  // Every call is kept in statuses so repeated WriteHeader calls show up, but only the first sets
  // the reported status.
  void WriteHeader(int status) override {
    statuses.push_back(status);
    if (status_ == 0) status_ = status;
  }
  http::WriteResult Write(std::string_view data) override {
    // A body write before any status implies 200, so a handler that only writes still reports
    // success.
    if (status_ == 0) WriteHeader(200);
    body += data;
    // Reports every byte as written and an empty error.
    return {data.size(), {}};
  }
  int Status() const { return status_; }

  http::Header header_;
  std::vector<int> statuses;
  std::string body;

 private:
  int status_ = 0;
};

// Runs one request to completion on its own io_context. An exception from the handler chain
// reaches the completion callback and is rethrown here after run returns, so it fails the test on
// the calling thread.
void ServeOnce(const http::Router& router, http::ResponseWriter& w, http::Request& r) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, router.Serve(w, r), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// Fills the fields a server would set from the request line and connection; path, url_path and
// params are set by the router.
http::Request MakeRequest(std::string method, std::string target) {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.proto = "HTTP/1.1";
  r.host = "127.0.0.1:8081";
  r.remote_addr = "127.0.0.1:40000";
  return r;
}

// A handler that notes its name and the bound id, and writes its name as the body.
http::Handler Named(std::vector<std::string>& trace, std::string name) {
  // trace is captured by reference and must outlive the handler; PathValue gives an empty string
  // when no id is bound, producing entries such as greeting:.
  return [&trace, name](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    trace.push_back(name + ":" + std::string(r.PathValue("id")));
    w.Write(name);
    co_return;
  };
}

// A stage that notes its name before passing the request on.
http::Middleware Stage(std::vector<std::string>& trace, std::string name) {
  return [&trace, name](http::Handler next) -> http::Handler {
    // next is moved into the wrapper, so each stage owns the rest of the chain and calls it after
    // recording.
    return [&trace, name, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      trace.push_back(name + ":" + std::string(r.PathValue("id")));
      return next(w, r);
    };
  };
}

// The route table of the service, with recording stand-ins for its handlers and stages.
class RouterTest : public ::testing::Test {
 protected:
  // Use must precede any route on the same router. The loader stage belongs only to the /{id}
  // subtree, so it runs as soon as that prefix matches, even when the method or the rest of the
  // path then fails.
  RouterTest() {
    router_.Use(Stage(trace_, "top1"));
    router_.Use(Stage(trace_, "top2"));
    router_.Route("/v1", [&](http::Router& v1) {
      v1.Get("/", Named(trace_, "greeting"));
      v1.Get("/health", Named(trace_, "health"));
      v1.Route("/posts", [&](http::Router& posts) {
        posts.Post("/", Named(trace_, "create"));
        posts.Route("/{id}", [&](http::Router& post) {
          post.Use(Stage(trace_, "loader"));
          post.Get("/", Named(trace_, "get"));
          post.Delete("/", Named(trace_, "delete"));
          post.Patch("/", Named(trace_, "patch"));
        });
      });
    });
  }

  // Declared before router_ so it is destroyed after it, since the router's handlers hold
  // references to trace_.
  std::vector<std::string> trace_;
  http::Router router_;
};

struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::string body;
  // Expected Allow values, compared after sorting so their order does not matter here.
  std::vector<std::string> allow;
  std::vector<std::string> trace;  // after the two top stages
};

const std::string kNotFound = "404 page not found\n";

TEST_F(RouterTest, RouteTable) {
  // /v1 and /v1/ both reach the subrouter's / route, but /v1/health/ is 404. A matched path
  // without the method gives 405 and an Allow list, HEAD included. /v1/posts// binds an empty id.
  // /v1/heal%74h decodes to /v1/health, but that path's canonical encoding differs from the raw
  // text, so the raw path is matched and nothing is found. The top stages run for every request,
  // including 404, 405 and unknown methods, while loader runs only once /v1/posts/{id} has
  // matched.
  const std::vector<RouteCase> cases = {
      {"GET", "/v1", 200, "greeting", {}, {"greeting:"}},
      {"GET", "/v1/", 200, "greeting", {}, {"greeting:"}},
      {"GET", "/v1?x=1", 200, "greeting", {}, {"greeting:"}},
      {"GET", "/", 404, kNotFound, {}, {}},
      {"GET", "/v1/health", 200, "health", {}, {"health:"}},
      {"GET", "/v1/health/", 404, kNotFound, {}, {}},
      {"GET", "/V1/health", 404, kNotFound, {}, {}},
      {"GET", "/v1/healthz", 404, kNotFound, {}, {}},
      {"GET", "/v1//health", 404, kNotFound, {}, {}},
      {"POST", "/v1/health", 405, "", {"GET"}, {}},
      {"HEAD", "/v1/health", 405, "", {"GET"}, {}},
      {"OPTIONS", "/v1/posts", 405, "", {"POST"}, {}},
      {"GET", "/v1/posts/", 405, "", {"POST"}, {}},
      {"POST", "/v1/posts", 200, "create", {}, {"create:"}},
      {"POST", "/v1/posts/", 200, "create", {}, {"create:"}},
      {"GET", "/v1/posts/7", 200, "get", {}, {"loader:7", "get:7"}},
      {"GET", "/v1/posts/7/", 200, "get", {}, {"loader:7", "get:7"}},
      {"GET", "/v1/posts/7?full=1", 200, "get", {}, {"loader:7", "get:7"}},
      {"DELETE", "/v1/posts/7", 200, "delete", {}, {"loader:7", "delete:7"}},
      {"PATCH", "/v1/posts/7/", 200, "patch", {}, {"loader:7", "patch:7"}},
      {"PUT", "/v1/posts/7", 405, "", {"DELETE", "GET", "PATCH"}, {"loader:7"}},
      {"GET", "/v1/posts/7/comments", 404, kNotFound, {}, {"loader:7"}},
      {"GET", "/v1/posts/7//", 404, kNotFound, {}, {"loader:7"}},
      {"GET", "/v1/posts//", 200, "get", {}, {"loader:", "get:"}},
      {"GET", "/v1/posts//x", 404, kNotFound, {}, {"loader:"}},
      // Escapes: the raw path where it differs from the canonical encoding of the decoded one.
      {"GET", "/v1/posts/%31", 200, "get", {}, {"loader:%31", "get:%31"}},
      {"GET", "/v1/posts/a%2Fb", 200, "get", {}, {"loader:a%2Fb", "get:a%2Fb"}},
      {"GET", "/v1/posts/a%20b", 200, "get", {}, {"loader:a b", "get:a b"}},
      {"GET", "/v1/heal%74h", 404, kNotFound, {}, {}},
      {"GET", "http://example.com/v1/health", 200, "health", {}, {"health:"}},
      // Methods outside the nine known ones, or in the wrong case: 405 before any path.
      {"PROPFIND", "/v1/health", 405, "", {}, {}},
      {"get", "/v1/health", 405, "", {}, {}},
      {"PROPFIND", "/nowhere", 405, "", {}, {}},
      {"PROPFIND", "/v1/posts/7", 405, "", {}, {}},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // trace_ is shared by all cases, so it is emptied before each one.
    trace_.clear();
    FakeWriter w;
    http::Request r = MakeRequest(c.method, c.target);
    ServeOnce(router_, w, r);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.body, c.body);
    std::vector<std::string> allow;
    for (std::string_view v : w.header().Values("Allow")) allow.emplace_back(v);
    std::sort(allow.begin(), allow.end());
    EXPECT_EQ(allow, c.allow);
    // Every expected trace starts with the two top stages, which run before routing decides
    // anything.
    std::vector<std::string> want_trace = {"top1:", "top2:"};
    want_trace.insert(want_trace.end(), c.trace.begin(), c.trace.end());
    EXPECT_EQ(trace_, want_trace);
  }
}

// The writer starts with content headers a handler might have set. The 404 answer must drop
// Content-Length, replace Content-Type with a single text value and add nosniff, and its body is
// the 19 bytes of kNotFound.
TEST_F(RouterTest, NotFoundAnswerReplacesContentHeaders) {
  FakeWriter w;
  w.header().Set("Content-Length", "99");
  w.header().Set("Content-Type", "application/json");
  http::Request r = MakeRequest("GET", "/v1/nothing");
  ServeOnce(router_, w, r);
  EXPECT_EQ(w.Status(), 404);
  EXPECT_FALSE(w.header().Has("Content-Length"));
  EXPECT_EQ(w.header().Values("Content-Type"),
            std::vector<std::string_view>{"text/plain; charset=utf-8"});
  EXPECT_EQ(w.header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.body.size(), 19u);
}

TEST_F(RouterTest, MethodNotAllowedSetsNoContentType) {
  FakeWriter w;
  http::Request r = MakeRequest("POST", "/v1/health");
  ServeOnce(router_, w, r);
  // Exactly one WriteHeader call, and no body write that could add a second.
  EXPECT_EQ(w.statuses, std::vector<int>{405});
  EXPECT_FALSE(w.header().Has("Content-Type"));
}

// The query is cut off. path keeps %31 because the canonical encoding of /v1/posts/1 differs from
// the raw text, and the bound id takes the same raw form. For a%20b the canonical encoding matches
// the raw text, so both path fields hold the decoded form.
TEST_F(RouterTest, SetsTheRequestsPaths) {
  FakeWriter w;
  http::Request r = MakeRequest("GET", "/v1/posts/%31?x=%32");
  ServeOnce(router_, w, r);
  EXPECT_EQ(r.path, "/v1/posts/%31");
  EXPECT_EQ(r.url_path, "/v1/posts/1");
  EXPECT_EQ(r.PathValue("id"), "%31");

  http::Request plain = MakeRequest("GET", "/v1/posts/a%20b");
  ServeOnce(router_, w, plain);
  EXPECT_EQ(plain.path, "/v1/posts/a b");
  EXPECT_EQ(plain.url_path, "/v1/posts/a b");
}

// The same Request is served twice. The second match must replace the earlier binding, leaving one
// param whose value is empty rather than keeping 7.
TEST_F(RouterTest, RequestStateDoesNotLeakBetweenRequests) {
  http::Request r = MakeRequest("GET", "/v1/posts/7");
  FakeWriter first;
  ServeOnce(router_, first, r);
  r.target = "/v1/posts//";
  trace_.clear();
  FakeWriter second;
  ServeOnce(router_, second, r);
  EXPECT_EQ(trace_, (std::vector<std::string>{"top1:", "top2:", "loader:", "get:"}));
  EXPECT_EQ(r.params.size(), 1u);
}

// The handler from ToHandler keeps serving the old routes after router_ is overwritten with an
// empty router.
TEST_F(RouterTest, HandlerOutlivesTheRouter) {
  http::Handler handler = router_.ToHandler();
  router_ = http::Router();
  FakeWriter w;
  http::Request r = MakeRequest("GET", "/v1/health");
  boost::asio::io_context io;
  boost::asio::co_spawn(io, handler(w, r), [](std::exception_ptr e) {
    // Rethrowing here propagates out of io.run and fails the test.
    if (e) std::rethrow_exception(e);
  });
  io.run();
  EXPECT_EQ(w.body, "health");
}

TEST(RouterBuild, StagesComeBeforeRoutes) {
  http::Router router;
  router.Get("/a", [](http::ResponseWriter&, http::Request&) -> http::Task<void> { co_return; });
  // Adding a stage after a route is refused with std::logic_error.
  EXPECT_THROW(router.Use([](http::Handler next) { return next; }), std::logic_error);
}

// Each bad registration throws std::invalid_argument, and the router still accepts later valid
// ones, as the Get of /{id}/x shows.
TEST(RouterBuild, RefusesBadRegistrations) {
  auto h = [](http::ResponseWriter&, http::Request&) -> http::Task<void> { co_return; };
  http::Router router;
  router.Get("/a", h);
  EXPECT_THROW(router.Get("/a", h), std::invalid_argument);                 // twice
  EXPECT_THROW(router.Method("PROPFIND", "/b", h), std::invalid_argument);  // unknown method
  EXPECT_THROW(router.Get("b", h), std::invalid_argument);                  // no leading slash
  EXPECT_THROW(router.Get("/x{id}", h), std::invalid_argument);             // partial parameter
  EXPECT_THROW(router.Get("/{}", h), std::invalid_argument);                // unnamed parameter
  EXPECT_THROW(router.Route("/a", [](http::Router&) {}), std::invalid_argument);  // taken
  // A subrouter prefix may not end in a slash.
  EXPECT_THROW(router.Route("/c/", [](http::Router&) {}), std::invalid_argument);
  router.Get("/{id}/x", h);
  // /{key}/y would put a second parameter name at the position that /{id}/x already named.
  EXPECT_THROW(router.Get("/{key}/y", h), std::invalid_argument);  // two names, one place
}

// /items/new is registered after /items/{id} and still wins for its exact text, while /items/news
// falls to the parameter. A subrouter mounted under a parameter prefix binds the id for its
// routes, with or without a trailing slash.
TEST(RouterMatch, FixedSegmentsWinOverParameters) {
  std::vector<std::string> trace;
  http::Router router;
  router.Get("/items/{id}", Named(trace, "param"));
  router.Get("/items/new", Named(trace, "fixed"));
  router.Route("/items/{id}/sub", [&](http::Router& sub) { sub.Get("/", Named(trace, "sub")); });
  for (auto [target, want] :
       std::vector<std::pair<std::string, std::string>>{{"/items/new", "fixed:"},
                                                        {"/items/news", "param:news"},
                                                        {"/items/9/sub", "sub:9"},
                                                        {"/items/9/sub/", "sub:9"}}) {
    SCOPED_TRACE(target);
    trace.clear();
    FakeWriter w;
    http::Request r = MakeRequest("GET", target);
    ServeOnce(router, w, r);
    EXPECT_EQ(trace, std::vector<std::string>{want});
  }
}

}  // namespace
