// The built `api` under concurrent writers and readers of the same posts: the version guard
// lets exactly the updates through that the final version counts, and no read ever sees a post
// assembled from two different writes.
//
// (posts_test.cpp has a staged race of a few PATCHes; here many run free, with the pool
// exhausted, and creates, reads, edits and deletes mix.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/db_fixture.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::Stream;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::HttpResponse;

const std::string kServerError = "{\"error\":\"the server encountered an error\"}\n";

// The members of a post that the tests compare; texts in their JSON form.
struct PostJson {
  std::int64_t id = 0;
  std::string content;
  std::string title;
  std::string tags;
  std::int64_t version = -1;
};

std::optional<PostJson> ParsePost(const std::string& body) {
  static const std::regex shape(
      R"re(\{"id":(\d+),"content":"([^"\\]*)","title":"([^"\\]*)","userId":1,"tags":(null|\[[^\]]*\]),)re"
      R"re("createdAt":"[^"]+","updatedAt":"[^"]+","comments":(?:null|\[.*\]),"version":(\d+)\}\n)re");
  std::smatch m;
  if (!std::regex_match(body, m, shape)) return std::nullopt;
  return PostJson{std::stoll(m[1]), m[2], m[3], m[4], std::stoll(m[5])};
}

class PostsUnderConcurrency : public support::SharedService<PostsUnderConcurrency> {
 protected:
  void TearDown() override {
    if (!service_ || IsSkipped()) return;
    ASSERT_TRUE(service_->process->Running()) << service_->process->Output(Stream::kStderr);
    EXPECT_THAT(service_->process->Output(Stream::kStderr), Not(HasSubstr("panic")));
  }

  // One request on a connection of its own; status 0 when no answer came.
  static HttpResponse Call(const std::string& method, const std::string& target,
                           const std::optional<std::string>& body = std::nullopt) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (body) {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) +
             "\r\n\r\n" + *body;
    } else {
      req += "\r\n";
    }
    return testsupport::RoundTrip(Port(), req, 20s).value_or(HttpResponse{});
  }

  static std::string PostPath(std::int64_t id) { return "/v1/posts/" + std::to_string(id); }

  // A post whose title, content and tag all carry `token`.
  static std::optional<PostJson> Create(const std::string& token) {
    auto res = Call("POST", "/v1/posts",
                    R"({"title":"T)" + token + R"(","content":"C)" + token + R"(","tags":["K)" +
                        token + R"("]})");
    EXPECT_EQ(res.status, 201) << res.body;
    auto post = ParsePost(res.body);
    EXPECT_TRUE(post) << res.body;
    return post;
  }
};

// An edit writes title and content together, each with the same token: a post whose two
// tokens differ was put together from two writes.
bool IsWhole(const PostJson& post) {
  return post.title.size() > 1 && post.title.substr(1) == post.content.substr(1) &&
         post.title[0] == 'T' && post.content[0] == 'C';
}

TEST_F(PostsUnderConcurrency, FreeRunningPatchesOfOnePostLoseNoUpdate) {
  constexpr int kWriters = 32;
  for (int round = 0; round < 3; ++round) {
    const auto created = Create("start" + std::to_string(round));
    ASSERT_TRUE(created);
    std::vector<HttpResponse> answers(kWriters);
    {
      std::latch go(kWriters);
      std::vector<std::jthread> writers;
      for (int i = 0; i < kWriters; ++i) {
        writers.emplace_back([&, i] {
          const std::string token = "w" + std::to_string(i);
          go.arrive_and_wait();
          answers[i] = Call("PATCH", PostPath(created->id),
                            R"({"title":"T)" + token + R"(","content":"C)" + token + R"("})");
        });
      }
    }

    std::set<std::int64_t> versions;
    std::map<std::int64_t, std::string> title_of_version;
    for (int i = 0; i < kWriters; ++i) {
      const HttpResponse& res = answers[i];
      if (res.status == 200) {
        auto post = ParsePost(res.body);
        ASSERT_TRUE(post) << res.body;
        EXPECT_TRUE(IsWhole(*post)) << res.body;
        EXPECT_EQ(post->title, "Tw" + std::to_string(i));
        EXPECT_TRUE(versions.insert(post->version).second) << "version twice: " << post->version;
        title_of_version[post->version] = post->title;
      } else {
        EXPECT_EQ(res.status, 500) << "writer " << i << ": " << res.body;
        EXPECT_EQ(res.body, kServerError);
      }
    }
    ASSERT_FALSE(versions.empty());
    RecordProperty("updates_in_round_" + std::to_string(round), static_cast<int>(versions.size()));
    auto final = ParsePost(Call("GET", PostPath(created->id)).body);
    ASSERT_TRUE(final);
    EXPECT_EQ(final->version, created->version + static_cast<std::int64_t>(versions.size()));
    EXPECT_EQ(final->version, *versions.rbegin());
    EXPECT_EQ(final->title, title_of_version[final->version]);
    EXPECT_TRUE(IsWhole(*final));
  }
}

// Creators, readers, editors and a deleter on a shared set of posts for a few seconds. Every
// answer is one that the route may give, and every post read is whole.
TEST_F(PostsUnderConcurrency, MixedTrafficNeverShowsATornPost) {
  std::mutex mu;
  std::vector<std::int64_t> ids;
  std::map<std::int64_t, std::string> tag_of;  // each post's tags never change
  for (int i = 0; i < 8; ++i) {
    auto post = Create("seed" + std::to_string(i));
    ASSERT_TRUE(post);
    ids.push_back(post->id);
    tag_of[post->id] = post->tags;
  }

  enum class Role { kCreate, kRead, kEdit, kDelete };
  const std::vector<Role> roles = {Role::kCreate, Role::kCreate, Role::kRead, Role::kRead,
                                   Role::kRead,   Role::kEdit,   Role::kEdit, Role::kDelete};
  std::atomic<int> reads{0};
  std::atomic<bool> stop{false};
  std::vector<std::vector<std::string>> problems(roles.size());
  {
    std::vector<std::jthread> workers;
    for (std::size_t w = 0; w < roles.size(); ++w) {
      workers.emplace_back([&, w] {
        std::mt19937 rng(static_cast<unsigned>(w) + 1);
        auto& report = problems[w];
        auto pick = [&] {
          std::lock_guard lock(mu);
          return ids[std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(rng)];
        };
        for (int n = 0; n < 1000 && !stop; ++n) {
          const std::string token = std::to_string(w) + "x" + std::to_string(n);
          switch (roles[w]) {
            case Role::kCreate: {
              auto post = Create(token);
              if (!post) return;
              std::lock_guard lock(mu);
              ids.push_back(post->id);
              tag_of[post->id] = post->tags;
              break;
            }
            case Role::kRead: {
              const std::int64_t id = pick();
              auto res = Call("GET", PostPath(id));
              if (res.status == 404) break;
              auto post = ParsePost(res.body);
              if (res.status != 200 || !post || post->id != id || !IsWhole(*post)) {
                report.push_back("GET " + std::to_string(res.status) + " " + res.body);
                break;
              }
              std::lock_guard lock(mu);
              if (post->tags != tag_of[id]) report.push_back("tags changed: " + res.body);
              ++reads;
              break;
            }
            case Role::kEdit: {
              auto res = Call("PATCH", PostPath(pick()),
                              R"({"title":"T)" + token + R"(","content":"C)" + token + R"("})");
              auto post = ParsePost(res.body);
              const bool fine = (res.status == 200 && post && IsWhole(*post)) ||
                                res.status == 404 ||
                                (res.status == 500 && res.body == kServerError);
              if (!fine) report.push_back("PATCH " + std::to_string(res.status) + " " + res.body);
              break;
            }
            case Role::kDelete: {
              auto res = Call("DELETE", PostPath(pick()));
              if (res.status != 204 && res.status != 404) {
                report.push_back("DELETE " + std::to_string(res.status) + " " + res.body);
              }
              std::this_thread::sleep_for(20ms);
              break;
            }
          }
        }
      });
    }
    std::this_thread::sleep_for(3s);
    stop = true;
  }
  for (std::size_t w = 0; w < roles.size(); ++w) {
    EXPECT_THAT(problems[w], ::testing::IsEmpty()) << "worker " << w;
  }
  EXPECT_GT(reads.load(), 20);
}

}  // namespace
