#include "http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hostile_server.hpp"
#include "test_tls.hpp"

namespace vaultmere {
namespace {

using namespace std::chrono_literals;

// An in-process server on a loopback address, stopped and joined on destruction.
class TestServer {
 public:
  TestServer() : server_(std::make_unique<httplib::Server>()) {}
  explicit TestServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {}
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer() {
    if (!thread_.joinable()) return;
    // stop() only acts on a running server; the accept loop may not have begun yet.
    while (!server_->is_running()) std::this_thread::yield();
    server_->stop();
    thread_.join();
  }

  httplib::Server& http() { return *server_; }

  // Binds a free port on `host` and serves from a thread; -1 when the address can't be bound.
  int start(const std::string& host = "127.0.0.1") {
    port_ = server_->bind_to_any_port(host);
    if (port_ < 0) return -1;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return port_;
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
};

// Sets or clears environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A loopback port where nothing accepts: bound but never listening, so no
// other test can take it while it is held.
class DeadPort {
 public:
  DeadPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;
  ~DeadPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = -1;
};

// What a handler saw, shared with the test thread.
struct Seen {
  std::mutex mu;  // guards the fields below
  std::string method;
  std::string body;
  std::string target;
  std::optional<std::string> authorization;
  std::optional<std::string> custom;
  int count = 0;

  void record(const httplib::Request& req) {
    std::lock_guard lock(mu);
    method = req.method;
    body = req.body;
    target = req.target;
    authorization = req.has_header("Authorization")
                        ? std::optional<std::string>(req.get_header_value("Authorization"))
                        : std::nullopt;
    custom = req.has_header("X-Custom")
                 ? std::optional<std::string>(req.get_header_value("X-Custom"))
                 : std::nullopt;
    ++count;
  }
};

std::string base(int port, const std::string& host = "127.0.0.1") {
  return "http://" + host + ":" + std::to_string(port);
}

HttpRequest makeRequest(std::string method, std::string url, std::string body = "") {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  return request;
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initHttpGlobal();
    // A proxy in the developer's environment must not change what these tests see.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
                             "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      env_.unset(name);
    }
  }

  ScopedEnv env_;
  HttpClient client_{HttpOptions{5s}};
};

TEST_F(HttpTest, HttpStatusAndBodyPassThroughForEveryClass) {
  TestServer server;
  server.http().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_content("body of " + std::string(req.matches[1]), "text/plain");
    res.set_header("X-Sha256", "abc123");
    res.set_header("X-Twice", "first");
    res.set_header("X-Twice", "second");
  });
  const int port = server.start();
  ASSERT_GT(port, 0);

  for (long status : {200L, 204L, 401L, 404L, 422L, 500L, 503L}) {
    SCOPED_TRACE(status);
    auto response =
        client_.send(makeRequest("GET", base(port) + "/status/" + std::to_string(status)));
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status, status);
    if (status != 204) {
      EXPECT_EQ(response->body, "body of " + std::to_string(status));
    }
    EXPECT_EQ(response->header("x-sha256"), "abc123");
    EXPECT_EQ(response->header("X-SHA256"), "abc123");
    EXPECT_EQ(response->header("x-twice"), "first");
    EXPECT_EQ(response->header("X-Missing"), std::nullopt);
  }
}

TEST_F(HttpTest, HttpUploadKeepsMethodAndBodyAcrossEveryRedirect) {
  TestServer server;
  Seen seen;
  auto redirect = [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Hop", "redirect");
    res.set_redirect("/final", std::stoi(req.matches[1]));
  };
  auto final_handler = [&seen](const httplib::Request& req, httplib::Response& res) {
    seen.record(req);
    res.set_header("X-Hop", "final");
    res.set_content(req.method + ":" + req.body, "text/plain");
  };
  server.http().Post(R"(/start/(\d+))", redirect);
  server.http().Put(R"(/start/(\d+))", redirect);
  server.http().Post("/final", final_handler);
  server.http().Put("/final", final_handler);
  const int port = server.start();
  ASSERT_GT(port, 0);

  // Large enough that a body lost or cut on the second send would show.
  const std::string payload = "{\"raw_base64\":\"" + std::string(300000, 'A') + "\"}";
  for (const char* method : {"POST", "PUT"}) {
    for (int code : {301, 302, 303, 307, 308}) {
      SCOPED_TRACE(std::string(method) + " " + std::to_string(code));
      auto request = makeRequest(method, base(port) + "/start/" + std::to_string(code), payload);
      request.setHeader("Content-Type", "application/json");
      auto response = client_.send(request);
      ASSERT_TRUE(response.has_value()) << response.error().message();
      EXPECT_EQ(response->status, 200);
      // Compared as a flag: the payload is too long to print on failure.
      EXPECT_TRUE(response->body == std::string(method) + ":" + payload)
          << response->body.size() << " bytes: " << response->body.substr(0, 40);
      // Only the final reply's headers are kept.
      EXPECT_EQ(response->header("X-Hop"), "final");
      EXPECT_EQ(response->header("Location"), std::nullopt);
    }
  }
}

TEST_F(HttpTest, HttpFollowsTenRedirectsAndRefusesTheEleventh) {
  TestServer server;
  server.http().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const int left = std::stoi(req.matches[1]);
    if (left == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      res.set_redirect("/hop/" + std::to_string(left - 1), 302);
    }
  });
  const int port = server.start();
  ASSERT_GT(port, 0);

  struct Case {
    int redirects;
    bool ok;
  };
  for (const Case& c : {Case{10, true}, Case{11, false}}) {
    SCOPED_TRACE(c.redirects);
    auto response =
        client_.send(makeRequest("GET", base(port) + "/hop/" + std::to_string(c.redirects)));
    EXPECT_EQ(response.has_value(), c.ok);
    if (response) {
      EXPECT_EQ(response->body, "arrived");
    } else {
      EXPECT_NE(response.error().message().find("redirect"), std::string::npos)
          << response.error().message();
    }
  }
}

TEST_F(HttpTest, HttpAuthorizationStaysWithItsOrigin) {
  TestServer first;
  TestServer second;
  Seen seen_first;
  Seen seen_second;
  first.http().Get("/target", [&](const httplib::Request& req, httplib::Response& res) {
    seen_first.record(req);
    res.set_content("first", "text/plain");
  });
  second.http().Get("/target", [&](const httplib::Request& req, httplib::Response& res) {
    seen_second.record(req);
    res.set_content("second", "text/plain");
  });
  first.http().Get("/go", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.get_param_value("to"), 307);
  });
  const int first_port = first.start();
  const int second_port = second.start();
  ASSERT_GT(first_port, 0);
  ASSERT_GT(second_port, 0);

  struct Case {
    std::string name;
    std::string to;
    Seen* lands_on;
    bool keeps_token;
  };
  const std::vector<Case> cases = {
      {"same origin", "/target", &seen_first, true},
      {"other port", base(second_port) + "/target", &seen_second, false},
      {"other host name, same port", base(first_port, "localhost") + "/target", &seen_first, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Params params{{"to", c.to}};
    auto request = makeRequest(
        "GET", base(first_port) + "/go?" + httplib::detail::params_to_query_str(params));
    request.setHeader("Authorization", "Bearer secret-token");
    request.setHeader("X-Custom", "kept");
    auto response = client_.send(request);
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status, 200);
    std::lock_guard lock(c.lands_on->mu);
    EXPECT_EQ(c.lands_on->authorization,
              c.keeps_token ? std::optional<std::string>("Bearer secret-token") : std::nullopt);
    EXPECT_EQ(c.lands_on->custom, "kept");
  }
}

TEST_F(HttpTest, HttpSlowReplyTimesOut) {
  TestServer server;
  std::mutex mu;  // guards released
  std::condition_variable cv;
  bool released = false;
  server.http().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    // Bounded so that a failing test cannot hang the server's shutdown.
    cv.wait_for(lock, 30s, [&] { return released; });
    res.set_content("late", "text/plain");
  });
  const int port = server.start();
  ASSERT_GT(port, 0);

  struct Case {
    std::string name;
    HttpClient client;
    std::chrono::milliseconds request_timeout;
  };
  const std::vector<Case> cases = {
      {"client timeout", HttpClient(HttpOptions{200ms}), 0ms},
      {"request timeout under an unbounded client", HttpClient(), 200ms},
      {"shorter request timeout wins", HttpClient(HttpOptions{60s}), 200ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = makeRequest("GET", base(port) + "/slow");
    request.timeout = c.request_timeout;
    auto response = c.client.send(request);
    ASSERT_FALSE(response.has_value());
    EXPECT_NE(response.error().message().find("timed out"), std::string::npos)
        << response.error().message();
  }
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
}

TEST_F(HttpTest, HttpBodyLimitCutsWithoutError) {
  TestServer server;
  const std::string big(200000, 'x');
  server.http().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  const int port = server.start();
  ASSERT_GT(port, 0);

  struct Case {
    std::optional<std::size_t> limit;
    std::size_t expected;
  };
  for (const Case& c : {Case{std::nullopt, big.size()}, Case{100, 100}, Case{0, 0},
                        Case{big.size(), big.size()}, Case{big.size() + 1, big.size()}}) {
    SCOPED_TRACE(c.limit ? std::to_string(*c.limit) : "none");
    auto request = makeRequest("GET", base(port) + "/big");
    request.body_limit = c.limit;
    auto response = client_.send(request);
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body.size(), c.expected);
  }
}

TEST_F(HttpTest, HttpMaxBodyRefusesALongerBodyAsSoonAsItPassesTheBound) {
  using testing::HostileServer;
  constexpr std::size_t kBound = 1 << 20;
  struct Case {
    std::string name;
    std::string reply;
    bool refused;
  };
  const std::vector<Case> cases = {
      // Nothing follows the head: only a refusal made up front ends the exchange.
      {"announced length beyond the bound", "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n",
       true},
      {"announced length beyond any size",
       "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", true},
      // The body never ends: only a refusal as it passes the bound ends the exchange.
      {"unannounced body one byte over",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(kBound + 1, 'x'), true},
      {"chunked body one byte over",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" +
           std::string(kBound, 'x') + "\r\n1\r\nx\r\n",
       true},
      {"body of exactly the bound",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBound) + "\r\n\r\n" +
           std::string(kBound, 'x'),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileServer server(c.reply, HostileServer::After::hold_open);
    ASSERT_GT(server.port(), 0);
    auto request = makeRequest("GET", server.baseUrl() + "/x");
    request.max_body = kBound;
    auto response = HttpClient(HttpOptions{60s}).send(request);
    if (!c.refused) {
      ASSERT_TRUE(response.has_value()) << response.error().message();
      EXPECT_EQ(response->body.size(), kBound);
      continue;
    }
    ASSERT_FALSE(response.has_value());
    EXPECT_TRUE(response.error().is(ErrorKind::body_read));
    EXPECT_EQ(response.error().message(), "reply body larger than 1048576 bytes");
  }
}

// Address and thread sanitizers reserve far more address space than any limit here.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Address space in use now, in bytes (Linux).
std::size_t addressSpaceInUse() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

TEST_F(HttpTest, HttpOutOfMemoryWhileReadingIsAnErrorNotAnAbort) {
  if (addressSpaceInUse() == 0) GTEST_SKIP() << "needs /proc and an enforced RLIMIT_AS (Linux)";
  using testing::HostileServer;
  struct Case {
    std::string name;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"announced length reserved up front",
       "HTTP/1.1 200 OK\r\nContent-Length: 536870912\r\n\r\n"},
      {"body growing past what is left",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(std::size_t{64} << 20, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileServer server(c.reply, HostileServer::After::hold_open);
    ASSERT_GT(server.port(), 0);
    auto request = makeRequest("GET", server.baseUrl() + "/x");
    request.max_body = std::size_t{1} << 30;
    // The exchange runs in a child process whose address space is nearly used
    // up, so the reply's allocation fails inside libcurl's callbacks.
    auto exchange = [&] {
      const rlim_t limit = addressSpaceInUse() + (std::size_t{16} << 20);
      const rlimit bound{limit, limit};
      if (setrlimit(RLIMIT_AS, &bound) != 0) std::_Exit(2);
      auto response = HttpClient(HttpOptions{60s}).send(request);
      const bool ok = !response && response.error().is(ErrorKind::body_read) &&
                      response.error().message() == "out of memory reading the reply";
      if (!ok) {
        std::fprintf(stderr, "%s\n", response ? "no error" : response.error().message().c_str());
      }
      std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(exchange(), ::testing::ExitedWithCode(0), "");
  }
}
#endif

TEST_F(HttpTest, HttpFailureAfterTheHeadersIsABodyReadFailure) {
  using testing::HostileServer;
  struct Case {
    std::string name;
    std::string reply;
    bool body_read;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true,
       "transfer closed with 90 bytes remaining to read"},
      {"chunked body cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
       true, "transfer closed with outstanding read data remaining"},
      {"no reply at all", "", false, "Empty reply from server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileServer server(c.reply, HostileServer::After::close);
    ASSERT_GT(server.port(), 0);
    auto response = client_.send(makeRequest("POST", server.baseUrl() + "/x", "{}"));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().is(ErrorKind::body_read), c.body_read) << response.error().message();
    EXPECT_NE(response.error().message().find(c.error), std::string::npos)
        << response.error().message();
  }
}

TEST_F(HttpTest, HttpUploadIsNeverCarriedToAnotherOrigin) {
  TestServer first;
  TestServer second;
  Seen seen_first;
  Seen seen_second;
  for (auto* pair : {&first, &second}) {
    Seen* seen = pair == &first ? &seen_first : &seen_second;
    pair->http().Post("/target", [seen](const httplib::Request& req, httplib::Response& res) {
      seen->record(req);
      res.set_content("stored", "text/plain");
    });
    pair->http().Get("/target", [seen](const httplib::Request& req, httplib::Response& res) {
      seen->record(req);
      res.set_content("fetched", "text/plain");
    });
  }
  auto go = [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.get_param_value("to"), std::stoi(req.get_param_value("code")));
  };
  first.http().Post("/go", go);
  first.http().Get("/go", go);
  ASSERT_GT(first.start(), 0);
  ASSERT_GT(second.start(), 0);
  const int first_port = first.port();
  const int second_port = second.port();

  struct Case {
    std::string name;
    std::string method;
    std::string to;
    int code;
    Seen* lands_on;  // null: refused
  };
  const std::vector<Case> cases = {
      {"other port", "POST", base(second_port) + "/target", 307, nullptr},
      {"other port, 302", "POST", base(second_port) + "/target", 302, nullptr},
      {"other host name, same port", "POST", base(first_port, "localhost") + "/target", 308,
       nullptr},
      {"other port, scheme-relative", "POST",
       "//127.0.0.1:" + std::to_string(second_port) + "/target", 307, nullptr},
      {"same origin, relative", "POST", "/target", 307, &seen_first},
      {"same origin, absolute", "POST", base(first_port) + "/target", 302, &seen_first},
      {"a GET may go elsewhere", "GET", base(second_port) + "/target", 302, &seen_second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before_first = seen_first.count;
    const int before_second = seen_second.count;
    httplib::Params params{{"to", c.to}, {"code", std::to_string(c.code)}};
    auto request = makeRequest(
        c.method, base(first_port) + "/go?" + httplib::detail::params_to_query_str(params),
        c.method == "GET" ? "" : "{\"raw_base64\":\"AAAA\"}");
    auto response = client_.send(request);
    if (c.lands_on == nullptr) {
      ASSERT_FALSE(response.has_value()) << response->body;
      EXPECT_TRUE(response.error().message().starts_with(
          "refused redirect of an upload to another origin (http://"))
          << response.error().message();
    } else {
      ASSERT_TRUE(response.has_value()) << response.error().message();
      EXPECT_EQ(response->status, 200);
    }
    std::lock_guard lock_first(seen_first.mu);
    std::lock_guard lock_second(seen_second.mu);
    EXPECT_EQ(seen_first.count - before_first, c.lands_on == &seen_first ? 1 : 0);
    EXPECT_EQ(seen_second.count - before_second, c.lands_on == &seen_second ? 1 : 0);
  }
}

TEST_F(HttpTest, HttpLoopbackBypassesProxyFromEnvironment) {
  DeadPort dead;
  ASSERT_GT(dead.port(), 0);
  const std::string proxy = base(dead.port());
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    env_.set(name, proxy);
  }
  // A user's own exceptions must not push loopback back to the proxy.
  env_.set("no_proxy", "example.com");

  struct Case {
    std::string bind;
    std::string url_host;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.0.0.1", "localhost"},
      {"127.0.0.2", "127.0.0.2"},
      {"::1", "[::1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url_host);
    TestServer server;
    server.http().Get("/ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("pong", "text/plain");
    });
    const int port = server.start(c.bind);
    if (port < 0) {
      // Some build machines have no IPv6 loopback.
      continue;
    }
    auto response = client_.send(makeRequest("GET", base(port, c.url_host) + "/ping"));
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_EQ(response->body, "pong");
  }
}

TEST_F(HttpTest, HttpOtherHostsUseProxyUnlessNoProxyNamesThem) {
  TestServer proxy;
  Seen seen;
  proxy.http().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    seen.record(req);
    res.set_content("via proxy", "text/plain");
  });
  const int port = proxy.start();
  ASSERT_GT(port, 0);
  env_.set("http_proxy", base(port));

  auto response = client_.send(makeRequest("GET", "http://vaultmere.invalid/x"));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->body, "via proxy");
  {
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.target, "http://vaultmere.invalid/x");
  }

  // Named in no_proxy: reached directly, so the name has to resolve, and it can't.
  env_.set("NO_PROXY", "other.example,vaultmere.invalid");
  auto direct = client_.send(makeRequest("GET", "http://vaultmere.invalid/x"));
  EXPECT_FALSE(direct.has_value());
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.count, 1);
}

TEST_F(HttpTest, HttpRefusesBadRequestsBeforeSending) {
  TestServer server;
  Seen seen;
  server.http().Get(".*",
                    [&](const httplib::Request& req, httplib::Response&) { seen.record(req); });
  server.http().Post(".*",
                     [&](const httplib::Request& req, httplib::Response&) { seen.record(req); });
  const int port = server.start();
  ASSERT_GT(port, 0);

  struct Case {
    std::string name;
    HttpRequest request;
    std::string error;
  };
  auto with_header = [&](std::string name, std::string value) {
    auto request = makeRequest("POST", base(port) + "/x", "{}");
    request.headers.emplace_back(std::move(name), std::move(value));
    return request;
  };
  const std::vector<Case> cases = {
      {"token with a line break", with_header("Authorization", "Bearer a\r\nX-Evil: 1"),
       "invalid header field value for \"Authorization\""},
      {"header name with a colon", with_header("X-A: b", "c"), "invalid header field name"},
      {"body on GET", makeRequest("GET", base(port) + "/x", "data"),
       "request body not allowed for GET"},
      {"unsupported scheme", makeRequest("GET", "ftp://127.0.0.1/x"),
       "unsupported protocol scheme \"ftp\""},
      {"not a URL", makeRequest("GET", "no scheme here"), "Bad scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = client_.send(c.request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message().rfind(c.error, 0), 0u) << response.error().message();
    // The secret never appears in the error.
    EXPECT_EQ(response.error().message().find("Bearer a"), std::string::npos);
  }
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.count, 0);
}

TEST_F(HttpTest, HttpLaterHeaderReplacesEarlierOfAnyCase) {
  TestServer server;
  std::mutex mu;  // guards values and content_type
  std::vector<std::string> values;
  std::string content_type;
  server.http().Post("/h", [&](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mu);
    for (std::size_t i = 0; i < req.get_header_value_count("X-Token"); ++i) {
      values.push_back(req.get_header_value("X-Token", i));
    }
    content_type = req.get_header_value("Content-Type");
  });
  const int port = server.start();
  ASSERT_GT(port, 0);

  auto request = makeRequest("POST", base(port) + "/h", "a=b");
  request.headers = {{"X-Token", "old"}, {"x-token", "new"}};
  auto response = client_.send(request);
  ASSERT_TRUE(response.has_value()) << response.error().message();
  std::lock_guard lock(mu);
  EXPECT_EQ(values, std::vector<std::string>{"new"});
  // No content type is made up for a body the caller did not label.
  EXPECT_EQ(content_type, "");
}

TEST_F(HttpTest, HttpConnectionFailureCarriesLibcurlText) {
  DeadPort dead;
  ASSERT_GT(dead.port(), 0);
  auto response = client_.send(makeRequest("GET", base(dead.port()) + "/x"));
  ASSERT_FALSE(response.has_value());
  EXPECT_NE(response.error().message().find("Failed to connect"), std::string::npos)
      << response.error().message();
}

class HttpTlsTest : public HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() /
           ("vaultmere-http-tls-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    auto certs = testing::makeTestCertificates(dir_.string());
    ASSERT_TRUE(certs.has_value()) << certs.error().message();
    certs_ = *certs;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::filesystem::path dir_;
  testing::TestCertificates certs_;
};

TEST_F(HttpTlsTest, HttpTrustsTheServerExactlyWhenSslCertFileNamesItsAuthority) {
  TestServer server(
      std::make_unique<httplib::SSLServer>(certs_.cert_file.c_str(), certs_.key_file.c_str()));
  ASSERT_TRUE(server.http().is_valid());
  server.http().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  const int port = server.start();
  ASSERT_GT(port, 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/ok";

  const auto other_dir = dir_ / "other";
  std::filesystem::create_directories(other_dir);
  auto other = testing::makeTestCertificates(other_dir.string());
  ASSERT_TRUE(other.has_value()) << other.error().message();

  // A hashed folder holding the authority, as SSL_CERT_DIR expects.
  const auto hashed = dir_ / "hashed";
  std::filesystem::create_directories(hashed);
  {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(certs_.ca_file.c_str(), "rb"),
                                               &std::fclose);
    ASSERT_TRUE(file);
    std::unique_ptr<X509, void (*)(X509*)> ca(PEM_read_X509(file.get(), nullptr, nullptr, nullptr),
                                              &X509_free);
    ASSERT_TRUE(ca);
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca.get()));
    std::filesystem::copy_file(certs_.ca_file, hashed / name);
  }

  struct Case {
    std::string name;
    std::optional<std::string> cert_file;
    std::optional<std::string> cert_dir;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"system store only", std::nullopt, std::nullopt, false},
      {"SSL_CERT_FILE names the authority", certs_.ca_file, std::nullopt, true},
      {"SSL_CERT_DIR holds the authority", std::nullopt, hashed.string(), true},
      {"SSL_CERT_FILE names another authority", other->ca_file, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    if (c.cert_file) env.set("SSL_CERT_FILE", *c.cert_file);
    if (c.cert_dir) env.set("SSL_CERT_DIR", *c.cert_dir);
    auto response = client_.send(makeRequest("GET", url));
    ASSERT_EQ(response.has_value(), c.trusted) << (response ? "" : response.error().message());
    if (response) {
      EXPECT_EQ(response->body, "secure");
    }
  }
}

TEST_F(HttpTlsTest, HttpNeverRedirectsFromHttpsDownToHttp) {
  env_.set("SSL_CERT_FILE", certs_.ca_file);
  TestServer plain;
  Seen seen_plain;
  plain.http().Get("/landing", [&](const httplib::Request& req, httplib::Response& res) {
    seen_plain.record(req);
    res.set_content("plain", "text/plain");
  });
  plain.http().Get("/up", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.get_param_value("to"), 302);
  });
  TestServer secure(
      std::make_unique<httplib::SSLServer>(certs_.cert_file.c_str(), certs_.key_file.c_str()));
  ASSERT_TRUE(secure.http().is_valid());
  secure.http().Get("/landing", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  secure.http().Get("/down", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.get_param_value("to"), 302);
  });
  const int plain_port = plain.start();
  const int secure_port = secure.start();
  ASSERT_GT(plain_port, 0);
  ASSERT_GT(secure_port, 0);
  const std::string plain_base = base(plain_port);
  const std::string secure_base = "https://127.0.0.1:" + std::to_string(secure_port);

  struct Case {
    std::string name;
    std::string url;
    std::optional<std::string> body;  // none: refused
  };
  const std::vector<Case> cases = {
      {"https to http", secure_base + "/down?to=" + plain_base + "/landing", std::nullopt},
      {"https to https", secure_base + "/down?to=/landing", "secure"},
      {"http to https", plain_base + "/up?to=" + secure_base + "/landing", "secure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = client_.send(makeRequest("GET", c.url));
    ASSERT_EQ(response.has_value(), c.body.has_value())
        << (response ? response->body : response.error().message());
    if (response) {
      EXPECT_EQ(response->body, *c.body);
    }
  }
  std::lock_guard lock(seen_plain.mu);
  EXPECT_EQ(seen_plain.count, 0);
}

TEST(HttpParseUrlTest, FillsEachPartAsWritten) {
  struct Case {
    std::string input;
    std::string scheme, host, port, path, query;
    bool has_query;
    std::string origin;
    std::string str;
  };
  const std::vector<Case> cases = {
      {"https://example.com", "https", "example.com", "", "", "", false, "https://example.com",
       "https://example.com"},
      {"https://example.com/", "https", "example.com", "", "/", "", false, "https://example.com",
       "https://example.com/"},
      {"https://api.example.com:8443/base/v1?team=7&x=%20y#frag", "https", "api.example.com",
       "8443", "/base/v1", "team=7&x=%20y", true, "https://api.example.com:8443",
       "https://api.example.com:8443/base/v1?team=7&x=%20y"},
      {"http://h/a/../b/./c", "http", "h", "", "/a/../b/./c", "", false, "http://h",
       "http://h/a/../b/./c"},
      {"http://h?", "http", "h", "", "", "", true, "http://h", "http://h?"},
      {"http://[::1]:9000/p", "http", "[::1]", "9000", "/p", "", false, "http://[::1]:9000",
       "http://[::1]:9000/p"},
      {"http://user:pw@h:1/p", "http", "h", "1", "/p", "", false, "http://h:1", "http://h:1/p"},
      {"HTTPS://Example.com/Path", "https", "Example.com", "", "/Path", "", false,
       "https://Example.com", "https://Example.com/Path"},
      {"custom://host/x", "custom", "host", "", "/x", "", false, "custom://host",
       "custom://host/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parseUrl(c.input);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->has_query, c.has_query);
    EXPECT_EQ(url->origin(), c.origin);
    EXPECT_EQ(url->str(), c.str);
  }
}

TEST(HttpParseUrlTest, RejectsWithTheParserText) {
  struct Case {
    std::string input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "Bad scheme"},
      {"example.com/path", "Bad scheme"},
      {"https://", "No host part in the URL"},
      {"https:///path", "No host part in the URL"},
      {"https:host/path", "Unsupported number of slashes following scheme"},
      {"http://h:99999/", "Port number was not a decimal number between 0 and 65535"},
      {"http://h/a b", "Bad path"},
      {"file:///etc/passwd", "No host part in the URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parseUrl(c.input);
    ASSERT_FALSE(url.has_value()) << url->str();
    EXPECT_EQ(url.error().message(), c.error);
  }
}

TEST(HttpRedactUrlTest, OnlyThePasswordIsHidden) {
  struct Case {
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"http://alice:hunter2@127.0.0.1:8080/api?x=1", "http://alice:xxxxx@127.0.0.1:8080/api?x=1"},
      {"https://alice:@host", "https://alice:xxxxx@host"},
      {"https://:secret@host/", "https://:xxxxx@host/"},
      {"https://alice:p@ss:w@rd@host/p", "https://alice:xxxxx@host/p"},
      {"https://alice@host/p", "https://alice@host/p"},
      {"https://host/p?u=a:b@c", "https://host/p?u=a:b@c"},
      {"https://host:8443/a@b:c", "https://host:8443/a@b:c"},
      {"https://vaultmere.example", "https://vaultmere.example"},
      {"", ""},
      {"::not a url::", "::not a url::"},
      {"alice:secret@host", "alice:secret@host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(redactURL(c.input), c.want);
  }
}

}  // namespace
}  // namespace vaultmere
