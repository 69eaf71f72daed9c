// The route table and the server start.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "application.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/stages.hpp"
#include "log/logger.hpp"

namespace api {

namespace {

// The cores this process may run on: its CPU affinity (taskset, cpusets), else all online ones.
unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A pid of 0 means the calling thread; a failed call or an empty mask falls through to the
  // online count.
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  // hardware_concurrency may return 0 when unknown, so at least one core is reported.
  return std::max(1u, std::thread::hardware_concurrency());
}

http::Task<void> greeting(http::ResponseWriter& w, http::Request&) {
  w.Write("Server is running, and ready to accept connections");
  co_return;
}

}  // namespace

http::Handler application::mount() {
  http::Router router;
  router.Use(http::LogRequests());
  router.Use(http::RecoverPanics());
  router.Use(http::AssignRequestId());
  router.Use(http::UseClientAddress());
  router.Use(http::WithDeadline(requestTimeout));

  // Every handler lambda captures this, so the application must outlive the handler mount()
  // returns.
  router.Route("/v1", [this](http::Router& v1) {
    v1.Get("/", greeting);
    v1.Get("/health",
           [this](http::ResponseWriter& w, http::Request& r) { return healthCheckHandler(w, r); });
    v1.Route("/posts", [this](http::Router& posts) {
      posts.Post("/", [this](http::ResponseWriter& w, http::Request& r) {
        return createPostHandler(w, r);
      });
      posts.Route("/{id}", [this](http::Router& post) {
        // The post loader wraps only the /{id} routes: it parses the id and loads the post into
        // the request context before GET, DELETE or PATCH runs.
        post.Use([this](http::Handler next) { return postsContextMiddleware(std::move(next)); });
        post.Get("/", [this](http::ResponseWriter& w, http::Request& r) {
          return getPostHandler(w, r);
        });
        post.Delete("/", [this](http::ResponseWriter& w, http::Request& r) {
          return deletePostHandler(w, r);
        });
        post.Patch("/", [this](http::ResponseWriter& w, http::Request& r) {
          return updatePostHandler(w, r);
        });
      });
    });
  });
  return router.ToHandler();
}

core::Error application::run(boost::asio::io_context& ioc, http::Handler mux) {
  if (config.Addr.empty()) {
    logx::General().Print("Warning: Addr is empty, defaulting to :8081");
    config.Addr = ":8081";
  }
  http::Server server(ioc.get_executor(), std::move(mux));
  logx::General().Print("Server has started at http://localhost" + config.Addr);
  // A listen failure is returned before anything is spawned or any thread started.
  if (auto err = server.Listen(config.Addr)) return err;

  core::Error stopped;
  // Runs once the accept loop ends, by exception or with an error; it records which and stops the
  // context, making every run() call return.
  boost::asio::co_spawn(ioc, server.Serve(), [&](std::exception_ptr crashed, core::Error err) {
    stopped = crashed ? core::Errorf("accept loop crashed") : err;
    ioc.stop();
  });
  // One thread per core runs the io_context; this thread is one of them.
  const unsigned threads = UsableCores();
  std::vector<std::jthread> workers;
  // threads - 1 extra workers: with 4 usable cores, three jthreads plus this thread.
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  // Destroying the jthreads joins them, so `stopped` is read only after every thread has left
  // run().
  workers.clear();
  // If run() returned without the completion handler setting an error, a fixed error is returned
  // instead, keeping the always-an-error contract.
  if (!stopped) stopped = core::Errorf("http: Server closed");
  return stopped;
}

}  // namespace api
