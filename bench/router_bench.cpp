// Cost of routing one request, and of the five request stages around it. Each iteration
// spawns the request's coroutine on an io_context and runs it to completion; BM_SpawnOnly
// measures that frame alone, to subtract.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/router.hpp"
#include "http/stages.hpp"
#include "log/logger.hpp"

namespace {

// Discards the response: headers are kept only to be cleared, the status is ignored, and every
// write reports all its bytes taken with no error.
class NullWriter : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int) override {}
  http::WriteResult Write(std::string_view data) override { return {data.size(), {}}; }
  // Called before each iteration so header fields set by the stages do not pile up across runs.
  void Reset() { header_.Clear(); }

 private:
  http::Header header_;
};

http::Task<void> Ok(http::ResponseWriter& w, http::Request&) {
  w.Write("ok");
  co_return;
}

// The API's route shape with Ok at every leaf and a pass-through stage where the post loader sits,
// so only routing and stage cost is measured.
void BuildTable(http::Router& router) {
  router.Route("/v1", [](http::Router& v1) {
    v1.Get("/", Ok);
    v1.Get("/health", Ok);
    v1.Route("/posts", [](http::Router& posts) {
      posts.Post("/", Ok);
      posts.Route("/{id}", [](http::Router& post) {
        post.Use([](http::Handler next) { return next; });
        post.Get("/", Ok);
        post.Delete("/", Ok);
        post.Patch("/", Ok);
      });
    });
  });
}

http::Request MakeRequest(const char* method, const char* target) {
  http::Request r;
  r.method = method;
  r.target = target;
  r.proto = "HTTP/1.1";
  r.host = "127.0.0.1:8081";
  r.remote_addr = "127.0.0.1:40000";
  return r;
}

void ServeLoop(benchmark::State& state, const http::Handler& handler, const char* method,
               const char* target) {
  boost::asio::io_context io;
  NullWriter w;
  http::Request r = MakeRequest(method, target);
  for (auto _ : state) {
    w.Reset();
    // The detached coroutine finishes inside io.run(); restart() clears the stopped state run()
    // leaves behind, or the next run() would return at once.
    boost::asio::co_spawn(io, handler(w, r), boost::asio::detached);
    io.run();
    io.restart();
  }
}

void BM_SpawnOnly(benchmark::State& state) {
  ServeLoop(state, Ok, "GET", "/v1/health");
}
BENCHMARK(BM_SpawnOnly);

void BM_Route(benchmark::State& state, const char* method, const char* target) {
  http::Router router;
  BuildTable(router);
  ServeLoop(state, router.ToHandler(), method, target);
}
BENCHMARK_CAPTURE(BM_Route, health, "GET", "/v1/health");
BENCHMARK_CAPTURE(BM_Route, post_by_id, "GET", "/v1/posts/12345");
// The id segment is percent-escaped (it spells 12), so this case adds escaped bytes to the path
// being routed.
BENCHMARK_CAPTURE(BM_Route, escaped_id, "GET", "/v1/posts/%31%32");
BENCHMARK_CAPTURE(BM_Route, not_found, "GET", "/v1/posts/7/comments");
// A path that has routes, with a method none of them handles.
BENCHMARK_CAPTURE(BM_Route, not_allowed, "PUT", "/v1/posts/7");

void BM_FiveStages(benchmark::State& state) {
  // The logger writes to /dev/null, so formatting and the write call are counted while no output
  // appears.
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  logx::Logger null_log(null_fd);
  http::Router router;
  // The five stages in the order mount() adds them, ahead of the route table.
  router.Use(http::LogRequests(null_log));
  router.Use(http::RecoverPanics());
  router.Use(http::AssignRequestId());
  router.Use(http::UseClientAddress());
  router.Use(http::WithDeadline());
  BuildTable(router);
  ServeLoop(state, router.ToHandler(), "GET", "/v1/posts/12345");
  close(null_fd);
}
BENCHMARK(BM_FiveStages);

}  // namespace
