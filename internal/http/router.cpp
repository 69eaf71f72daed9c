#include "http/router.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/url/decode_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace http {

namespace {

// The methods the router knows, compared byte for byte.
constexpr std::array<std::string_view, 9> kMethods = {"CONNECT", "DELETE", "GET", "HEAD", "OPTIONS",
                                                      "PATCH",   "POST",   "PUT", "TRACE"};

int MethodIndex(std::string_view method) noexcept {
  auto it = std::find(kMethods.begin(), kMethods.end(), method);
  return it == kMethods.end() ? -1 : static_cast<int>(it - kMethods.begin());
}

// ---- Request paths ----------------------------------------------------------------------

// Whether `c` is written percent-encoded in the canonical form of a path: everything but
// letters, digits, "-_.~" and the sub-delimiters a path may carry literally.
bool MustEscapeInPath(unsigned char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  constexpr std::string_view kLiteral = "-_.~$&+,/:;=@";
  return kLiteral.find(static_cast<char>(c)) == std::string_view::npos;
}

// Whether encoding `decoded` canonically (upper-case hex) gives exactly `raw`. Compares as it
// goes, so that nothing is allocated.
bool IsCanonicalEncoding(std::string_view decoded, std::string_view raw) noexcept {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::size_t j = 0;
  for (char ch : decoded) {
    auto c = static_cast<unsigned char>(ch);
    if (!MustEscapeInPath(c)) {
      if (j >= raw.size() || raw[j] != ch) return false;
      ++j;
      continue;
    }
    if (j + 3 > raw.size() || raw[j] != '%' || raw[j + 1] != kHex[c >> 4] ||
        raw[j + 2] != kHex[c & 15]) {
      return false;
    }
    j += 3;
  }
  return j == raw.size();
}

// The encoded path of the request target: origin form ("/a?b"), or the path of an absolute
// URI. Nothing for other forms, and nothing when the target does not parse.
boost::urls::result<boost::urls::url_view> ParseTarget(std::string_view target) {
  if (!target.empty() && target.front() == '/') return boost::urls::parse_origin_form(target);
  return boost::urls::parse_absolute_uri(target);
}

// Sets the request's matched and decoded paths from its target. The router matches the
// decoded path, unless the client encoded it in a way that differs from the canonical
// encoding of that decoded path; then it matches the path as sent, so that an escape such
// as %2F never turns into a segment boundary.
void SetRequestPaths(Request& r) {
  const std::string_view target = r.target;
  const std::string_view raw_path = target.substr(0, target.find('?'));
  if (!target.empty() && target.front() == '/' && raw_path.find('%') == std::string_view::npos) {
    // Without escapes the path decodes to itself, and the parse below would route it as sent
    // whether or not it is well-formed: spare the parse on every ordinary request.
    r.path.assign(raw_path.empty() ? std::string_view("/") : raw_path);
    r.url_path = r.path;
    return;
  }
  auto url = ParseTarget(r.target);
  if (!url) {
    // The server has already refused targets that are not HTTP; what is left (such as
    // characters that URIs do not allow) is routed as written.
    std::string_view raw = r.target;
    r.path.assign(raw.substr(0, raw.find('?')));
    r.url_path = r.path;
  } else {
    boost::urls::pct_string_view raw = url->encoded_path();
    boost::urls::decode_view decoded = *raw;
    r.url_path.assign(decoded.begin(), decoded.end());
    if (IsCanonicalEncoding(r.url_path, raw)) {
      r.path = r.url_path;
    } else {
      r.path.assign(raw.data(), raw.size());
    }
  }
  if (r.path.empty()) r.path = "/";
  if (r.url_path.empty()) r.url_path = "/";
}

// ---- Patterns -----------------------------------------------------------------------------

// One segment of a pattern: fixed text, or a parameter when `param` is set.
struct Segment {
  std::string_view text;
  bool param = false;
};

bool IsParam(std::string_view seg) noexcept {
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

std::vector<Segment> SplitPattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must begin with '/': " + std::string(pattern));
  }
  std::vector<Segment> out;
  std::size_t pos = 1;
  for (;;) {
    std::size_t end = pattern.find('/', pos);
    std::string_view seg = pattern.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (IsParam(seg)) {
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name.empty() || name.find_first_of("{}") != std::string_view::npos) {
        throw std::invalid_argument("bad parameter in route pattern: " + std::string(pattern));
      }
      out.push_back({name, true});
    } else if (seg.find_first_of("{}*") != std::string_view::npos) {
      throw std::invalid_argument("unsupported route pattern: " + std::string(pattern));
    } else {
      out.push_back({seg, false});
    }
    if (end == std::string_view::npos) return out;
    pos = end + 1;
  }
}

// Thrown when a router is built inconsistently.
[[noreturn]] void Conflict(std::string_view what, std::string_view pattern) {
  throw std::invalid_argument(std::string(what) + ": " + std::string(pattern));
}

}  // namespace

// ---- The route tree --------------------------------------------------------------------

namespace {

// A node of the route tree: what the path up to here selects, and where it goes next.
struct TreeNode {
  std::vector<std::pair<std::string, std::unique_ptr<TreeNode>>> statics;
  std::string param_name;
  std::unique_ptr<TreeNode> param;
  std::array<Handler, kMethods.size()> handlers;  // an endpoint when any is set
  std::shared_ptr<Router::Node> mount;            // a sub-router that takes this prefix

  bool IsEndpoint() const {
    return std::any_of(handlers.begin(), handlers.end(), [](const Handler& h) { return !!h; });
  }

  TreeNode& Child(const Segment& seg, std::string_view pattern) {
    if (seg.param) {
      if (!param) {
        param = std::make_unique<TreeNode>();
        param_name = seg.text;
      } else if (param_name != seg.text) {
        Conflict("conflicting parameter names in route pattern", pattern);
      }
      return *param;
    }
    for (auto& [text, node] : statics) {
      if (text == seg.text) return *node;
    }
    statics.emplace_back(std::string(seg.text), std::make_unique<TreeNode>());
    return *statics.back().second;
  }
};

// What matching a path found. At most one of handler and mount is set.
struct Match {
  const Handler* handler = nullptr;
  const Router::Node* mount = nullptr;
  std::size_t mount_rest = std::string_view::npos;  // where the sub-router's path starts
  const TreeNode* path_only = nullptr;              // path matched, method missing
};

}  // namespace

struct Router::Node {
  Node() { Rebuild(); }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  bool has_routes = false;
  std::vector<Middleware> middlewares;
  Handler chain;  // the middlewares around Dispatch
  TreeNode root;

  // Wraps Dispatch in the middlewares, the first one outermost.
  void Rebuild() {
    Handler h = [this](ResponseWriter& w, Request& r) { return Dispatch(w, r); };
    for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
    chain = std::move(h);
  }

  TreeNode& Walk(std::string_view pattern) {
    TreeNode* n = &root;
    for (const Segment& seg : SplitPattern(pattern)) n = &n->Child(seg, pattern);
    return *n;
  }

  Task<void> Dispatch(ResponseWriter& w, Request& r) const;
  bool Find(const TreeNode& n, std::size_t pos, int method, Request& r, Match& m) const;
  bool FindAtEnd(const TreeNode& n, int method, Match& m) const;
};

namespace {

void MethodNotAllowed(ResponseWriter& w, const TreeNode* endpoint) {
  if (endpoint != nullptr) {
    for (std::size_t i = 0; i < kMethods.size(); ++i) {
      if (endpoint->handlers[i]) w.header().Add("Allow", kMethods[i]);
    }
  }
  w.WriteHeader(405);
}

}  // namespace

void NotFound(ResponseWriter& w) {
  Header& h = w.header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

// The path is used up at `n`: its endpoint, or its sub-router with "/" as the rest.
bool Router::Node::FindAtEnd(const TreeNode& n, int method, Match& m) const {
  if (n.IsEndpoint()) {
    if (n.handlers[method]) {
      m.handler = &n.handlers[method];
      return true;
    }
    if (m.path_only == nullptr) m.path_only = &n;
  }
  if (n.mount) {
    m.mount = n.mount.get();
    m.mount_rest = std::string_view::npos;
    return true;
  }
  return false;
}

// Matches the segment of r.route_path that starts at `pos` (just after a slash) and the rest
// below `n`: fixed text first, then the parameter, then a sub-router mounted at `n`. Binds
// parameters in r.params as it goes and unbinds them when it backs out.
bool Router::Node::Find(const TreeNode& n, std::size_t pos, int method, Request& r,
                        Match& m) const {
  std::string_view path = r.route_path;
  std::size_t end = path.find('/', pos);
  bool last = end == std::string_view::npos;
  std::string_view seg = path.substr(pos, last ? end : end - pos);

  auto descend = [&](const TreeNode& child) {
    return last ? FindAtEnd(child, method, m) : Find(child, end + 1, method, r, m);
  };
  for (const auto& [text, child] : n.statics) {
    if (text == seg && descend(*child)) return true;
  }
  if (n.param && (!last || !seg.empty())) {
    r.params.emplace_back(n.param_name, seg);
    if (descend(*n.param)) return true;
    r.params.pop_back();
  }
  if (n.mount) {
    m.mount = n.mount.get();
    m.mount_rest = pos - 1;  // keeps the slash in front of the segment
    return true;
  }
  return false;
}

namespace {

// The task of a request that has been answered already.
Task<void> Answered() {
  co_return;
}

}  // namespace

// Routing itself never waits: it hands on the task of the handler or sub-router it picks
// instead of wrapping it in a coroutine of its own.
Task<void> Router::Node::Dispatch(ResponseWriter& w, Request& r) const {
  int method = MethodIndex(r.method);
  if (method < 0) {  // checked before any path: only a top router ever sees such a method
    MethodNotAllowed(w, nullptr);
    return Answered();
  }
  Match m;
  bool found = !r.route_path.empty() && r.route_path.front() == '/' && Find(root, 1, method, r, m);
  if (found && m.handler != nullptr) return (*m.handler)(w, r);
  if (found) {
    if (m.mount_rest == std::string_view::npos) {
      r.route_path = "/";
    } else {
      r.route_path.erase(0, m.mount_rest);
    }
    return m.mount->chain(w, r);
  }
  if (m.path_only != nullptr) {
    MethodNotAllowed(w, m.path_only);
  } else {
    NotFound(w);
  }
  return Answered();
}

// ---- Router --------------------------------------------------------------------------------

namespace {

// The caller keeps `node` alive until the task is done (the handler of ToHandler holds it).
Task<void> ServeTop(const Router::Node& node, ResponseWriter& w, Request& r) {
  SetRequestPaths(r);
  r.route_path = r.path;
  r.params.clear();
  return node.chain(w, r);
}

}  // namespace

Router::Router() : node_(std::make_shared<Node>()) {}
Router::Router(std::shared_ptr<Node> node) : node_(std::move(node)) {}
Router::~Router() = default;

void Router::Use(Middleware middleware) {
  if (node_->has_routes) {
    throw std::logic_error("request stages must be added before the router's first route");
  }
  node_->middlewares.push_back(std::move(middleware));
  node_->Rebuild();
}

void Router::Route(std::string_view prefix, const std::function<void(Router&)>& build) {
  if (prefix.size() < 2 || prefix.back() == '/') Conflict("bad sub-route prefix", prefix);
  TreeNode& at = node_->Walk(prefix);
  if (at.mount || at.IsEndpoint()) Conflict("sub-route on a path that is taken", prefix);
  auto sub = std::make_shared<Node>();
  Router sub_router(sub);
  build(sub_router);
  at.mount = std::move(sub);
  node_->has_routes = true;
}

void Router::Method(std::string_view method, std::string_view pattern, Handler handler) {
  int index = MethodIndex(method);
  if (index < 0) Conflict("unknown method", method);
  if (!handler) Conflict("empty handler for route", pattern);
  TreeNode& at = node_->Walk(pattern);
  if (at.mount || at.handlers[index]) Conflict("route registered twice", pattern);
  at.handlers[index] = std::move(handler);
  node_->has_routes = true;
}

void Router::Get(std::string_view pattern, Handler h) {
  Method("GET", pattern, std::move(h));
}
void Router::Post(std::string_view pattern, Handler h) {
  Method("POST", pattern, std::move(h));
}
void Router::Patch(std::string_view pattern, Handler h) {
  Method("PATCH", pattern, std::move(h));
}
void Router::Delete(std::string_view pattern, Handler h) {
  Method("DELETE", pattern, std::move(h));
}

Task<void> Router::Serve(ResponseWriter& w, Request& r) const {
  std::shared_ptr<const Node> node = node_;  // the table outlives the request
  auto serving = ServeTop(*node, w, r);
  co_await std::move(serving);
}

Handler Router::ToHandler() const {
  return [node = std::shared_ptr<const Node>(node_)](ResponseWriter& w, Request& r) {
    return ServeTop(*node, w, r);
  };
}

}  // namespace http
