/*
 * Builds handler chains at registration time and hands them to a router that the server dispatches
 * into. A RouterGroup is a path prefix plus a list of steps; registering on it joins the paths,
 * puts the handler after the group's steps and passes the chain to the Engine, which puts its own
 * head steps in front. Chains are copied when built, so a step added later reaches only later
 * routes and groups. Run serves on the caller's thread, while StartForTesting serves on a thread
 * of its own until StopForTesting.
 */
#include "http/http.hpp"

#include <thread>
#include <utility>

#include "http/access_log.hpp"
#include "http/recovery.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "log/log.hpp"

namespace http {
namespace {

// Group prefix and route path joined with exactly one "/" between them.
std::string JoinPaths(std::string_view base, std::string_view path) {
  // An empty path keeps the base as it is, trailing slash included, so "/" joined with "" stays
  // "/".
  if (path.empty()) return std::string(base);
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  // A base of "/" is empty by now, so "/" and "users" give "/users"; "/api/" and "/users" give
  // "/api/users".
  if (path.front() != '/') out += '/';
  out += path;
  return out;
}

}  // namespace

struct Engine::Impl {
  std::vector<Handler> head_steps;
  internal::Router router;
  std::unique_ptr<internal::Server> test_server;
  std::thread test_thread;
};

RouterGroup::RouterGroup(Engine* engine, std::string prefix, std::vector<Handler> steps)
    : engine_(engine), prefix_(std::move(prefix)), steps_(std::move(steps)) {}

RouterGroup RouterGroup::Group(std::string_view prefix, std::vector<Handler> steps) const {
  // The parent's steps come first and the new group's own follow.
  std::vector<Handler> all = steps_;
  all.insert(all.end(), std::make_move_iterator(steps.begin()), std::make_move_iterator(steps.end()));
  return RouterGroup(engine_, JoinPaths(prefix_, prefix), std::move(all));
}

void RouterGroup::Use(Handler step) { steps_.push_back(std::move(step)); }

void RouterGroup::Handle(std::string_view method, std::string_view path, Handler handler, std::string_view name) {
  std::vector<Handler> chain = steps_;
  chain.push_back(std::move(handler));
  engine_->AddRoute(std::string(method), JoinPaths(prefix_, path), std::move(chain), name);
}

void RouterGroup::POST(std::string_view path, Handler handler, std::string_view name) {
  Handle("POST", path, std::move(handler), name);
}

void RouterGroup::GET(std::string_view path, Handler handler, std::string_view name) {
  Handle("GET", path, std::move(handler), name);
}

Engine::Engine() : impl_(std::make_unique<Impl>()) {
  DebugPrint("[WARNING] Creating an Engine instance with the Logger and Recovery middleware already attached.\n");
  DebugPrint(
      "[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
      " - using env:\texport MIRABEND_MODE=release\n"
      " - using code:\thttp::SetMode(http::Mode::kRelease)\n");
  impl_->head_steps = {internal::RequestLogger(), internal::Recovery()};
}

Engine::~Engine() { StopForTesting(); }

RouterGroup Engine::Group(std::string_view prefix, std::vector<Handler> steps) {
  return RouterGroup(this, "/", {}).Group(prefix, std::move(steps));
}

void Engine::AddRoute(std::string method, std::string path, std::vector<Handler> chain, std::string_view name) {
  std::vector<Handler> full = impl_->head_steps;
  full.insert(full.end(), std::make_move_iterator(chain.begin()), std::make_move_iterator(chain.end()));
  // Printed before `method` and `path` are moved away below; the count takes in the head steps and
  // the handler.
  DebugPrint(internal::RouteLine(method, path, name, full.size()));
  impl_->router.Add(std::move(method), std::move(path), std::move(full));
}

void Engine::Dispatch(Context& c) const { internal::Dispatch(impl_->router, impl_->head_steps, c); }

std::expected<void, std::string> Engine::Run(std::string_view address) {
  DebugPrint("Listening and serving HTTP on " + std::string(address));
  auto fail = [](std::string text) -> std::expected<void, std::string> {
    if (CurrentMode() == Mode::kDebug) logging::WriteStderr("[mirabend-debug] [ERROR] " + text + "\n");
    return std::unexpected(std::move(text));
  };
  auto server = internal::Server::Listen(address);
  if (!server) return fail(server.error());
  auto served = (*server)->Serve([this](Context& c) { Dispatch(c); });
  // Serving ended with a failure and the process ends after it: the server
  // is left as it is rather than waiting for its open connections.
  (void)server->release();
  if (!served) return fail(served.error());
  return {};
}

std::expected<std::uint16_t, std::string> Engine::StartForTesting() {
  // An earlier test server is stopped first: assigning to a std::thread that is still joinable
  // would end the process.
  StopForTesting();
  auto server = internal::Server::Listen("127.0.0.1:0");
  if (!server) return std::unexpected(server.error());
  impl_->test_server = std::move(*server);
  internal::Server* s = impl_->test_server.get();
  // The thread works through a raw pointer while impl_ owns the server, so the server has to
  // outlive the thread.
  impl_->test_thread = std::thread([this, s] { (void)s->Serve([this](Context& c) { Dispatch(c); }); });
  return s->Port();
}

void Engine::StopForTesting() {
  if (!impl_ || !impl_->test_server) return;
  // Stop comes before join, which waits for Serve to return, and the server is destroyed only once
  // its thread is done.
  impl_->test_server->Stop();
  if (impl_->test_thread.joinable()) impl_->test_thread.join();
  impl_->test_server.reset();
}

}  // namespace http
