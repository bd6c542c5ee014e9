// Url and UrlPattern as the shell uses them: origins against the work-bench URL, resolving page
// references, host kinds and ports, and the grant table's remote pattern.
#include <gtest/gtest.h>

#include <string>

#include "base/url.h"
#include "base/url_pattern.h"

namespace morvex {
namespace {

constexpr const char* kWorkbench = "http://127.0.0.1:8000/";

Url parsed(std::string_view text, const Url* base = nullptr) {
  auto url = Url::parse(text, base);
  EXPECT_TRUE(url.has_value()) << text;
  return url.value_or(*Url::parse("about:blank"));
}

TEST(Url, OriginAgainstTheWorkbench) {
  struct Case {
    const char* url;
    bool same;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8000/desktop/x?y=1#z", true},
      {"http://127.0.0.1:8000", true},
      {"http://0x7f.1:8000/", true},  // the same address written another way
      {"http://127.0.0.1:8000/%2e%2e/x", true},
      {"blob:http://127.0.0.1:8000/uuid", true},
      {"http://127.0.0.1:8001/", false},
      {"http://127.0.0.1/", false},
      {"https://127.0.0.1:8000/", false},
      {"ws://127.0.0.1:8000/", false},
      {"http://localhost:8000/", false},
      {"http://127.0.0.1.example:8000/", false},
      {"http://[::1]:8000/", false},
      {"about:blank", false},
      {"data:text/html,hi", false},
      {"morvex://app.morvex.localhost/", false},
      {"file:///tmp/x", false},
      {"blob:morvex://app.morvex.localhost/uuid", false},
      {"blob:not-a-url", false},
  };
  const Origin workbench = parsed(kWorkbench).origin();
  ASSERT_FALSE(workbench.is_opaque());
  EXPECT_EQ(workbench.serialize(), "http://127.0.0.1:8000");
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.url).origin().same_origin(workbench), c.same) << c.url;
  }
}

TEST(Url, OpaqueOriginsEqualNothing) {
  Url about = parsed("about:blank");
  EXPECT_TRUE(about.origin().is_opaque());
  EXPECT_FALSE(about.origin().same_origin(about.origin()));
  Origin one = parsed("morvex://app.morvex.localhost/").origin();
  EXPECT_FALSE(one.same_origin(one));
  EXPECT_EQ(one.serialize(), "null");
}

TEST(Url, UserNameAndPasswordStayVisible) {
  // Same origin, so a caller that refuses user names must look at username() itself.
  Url url = parsed("http://user:secret@127.0.0.1:8000/desktop/");
  EXPECT_TRUE(url.origin().same_origin(parsed(kWorkbench).origin()));
  EXPECT_EQ(url.username(), "user");
  EXPECT_EQ(url.password(), "secret");
  Url password_only = parsed("http://:secret@127.0.0.1:8000/");
  EXPECT_EQ(password_only.username(), "");
  EXPECT_EQ(password_only.password(), "secret");
}

TEST(Url, ResolvesReferencesAgainstTheWorkbench) {
  const Url base = parsed(kWorkbench);
  struct Case {
    const char* reference;
    const char* href;
  };
  const Case cases[] = {
      {"/desktop/x", "http://127.0.0.1:8000/desktop/x"},
      {"//evil.example/x", "http://evil.example/x"},
      {"\\\\evil.example\\x", "http://evil.example/x"},
      {"desktop/../a/./b?q#f", "http://127.0.0.1:8000/a/b?q#f"},
      {"?q", "http://127.0.0.1:8000/?q"},
      {"https:x", "https://x/"},
      {"  \t/a\nb  ", "http://127.0.0.1:8000/ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.reference, &base).href(), c.href) << c.reference;
  }
  EXPECT_FALSE(parsed("//evil.example/x", &base).origin().same_origin(base.origin()));
  EXPECT_FALSE(Url::parse("/desktop/x").has_value());
  const Url about = parsed("about:blank");
  EXPECT_FALSE(Url::parse("x", &about).has_value());
}

TEST(Url, ComponentsAndHostKinds) {
  struct Case {
    const char* input;
    HostType type;
    const char* host;  // nullptr: none
    int port;          // -1: none
    int port_or_default;
  };
  const Case cases[] = {
      {"http://0x7f.1:8000/", HostType::ipv4, "127.0.0.1", 8000, 8000},
      {"http://2130706433/", HostType::ipv4, "127.0.0.1", -1, 80},
      {"http://0177.0.0.1:80/", HostType::ipv4, "127.0.0.1", -1, 80},
      {"https://[0:0::1]:443/", HostType::ipv6, "[::1]", -1, 443},
      {"http://EXAMPLE.com./", HostType::domain, "example.com.", -1, 80},
      {"http://b\xC3\xBC"
       "cher.example/",
       HostType::domain, "xn--bcher-kva.example", -1, 80},
      {"morvex://app.morvex.localhost/", HostType::opaque, "app.morvex.localhost", -1, -1},
      {"file:///tmp/x", HostType::empty, "", -1, -1},
      {"data:text/plain,x", HostType::none, nullptr, -1, -1},
  };
  for (const auto& c : cases) {
    Url url = parsed(c.input);
    EXPECT_EQ(url.host_type(), c.type) << c.input;
    EXPECT_EQ(url.host(), c.host ? std::optional<std::string>(c.host) : std::nullopt) << c.input;
    EXPECT_EQ(url.port() ? int(*url.port()) : -1, c.port) << c.input;
    EXPECT_EQ(url.port_or_default() ? int(*url.port_or_default()) : -1, c.port_or_default)
        << c.input;
  }
  Url url = parsed("HTTP://u@Host:8080/a%2Fb/../c?x=1 2#frag ment");
  EXPECT_EQ(url.href(), "http://u@host:8080/c?x=1%202#frag%20ment");
  EXPECT_EQ(url.scheme(), "http");
  EXPECT_EQ(url.pathname(), "/c");
  EXPECT_EQ(url.search(), "?x=1%202");
  EXPECT_EQ(url.hash(), "#frag%20ment");
  EXPECT_EQ(parsed("http://x/?#").search(), "");
  EXPECT_EQ(parsed("http://x/?#").href(), "http://x/?#");
  EXPECT_EQ(parsed("file:///C|/a/../..").href(), "file:///C:/");
  for (const char* bad : {"http://", "http://a b/", "http://1.2.3.256/", "http://[::1/",
                          "http://x:65536/", "http://0x100000000/", "https://%00x/",
                          // A decoded NUL or other forbidden code point in a label that goes
                          // through IDNA fails the host; it never cuts the label short.
                          "http://127.0.0.1%00%C3%A9:8080/x", "http://xn--%00bcher-kva.example/",
                          "http://b%C3%BC%00cher.example/", "http://b%C3%BCcher%2F.example/"}) {
    EXPECT_FALSE(Url::parse(bad).has_value()) << bad;
  }
}

TEST(UrlPattern, RemotePattern) {
  auto pattern = UrlPattern::compile("http://127.0.0.1:*/*");
  ASSERT_TRUE(pattern.has_value()) << pattern.error();
  EXPECT_EQ(pattern->text(), "http://127.0.0.1:*/*");
  struct Case {
    const char* url;
    bool matches;
  };
  const Case cases[] = {
      {"http://127.0.0.1/", true},
      {"http://127.0.0.1:8000/", true},
      {"http://127.0.0.1:8000/any/path?q=1#f", true},
      {"http://user:pass@127.0.0.1:8000/x", true},
      {"http://0x7f.0.0.1:9/", true},
      {"https://127.0.0.1:8000/", false},
      {"ws://127.0.0.1:8000/", false},
      {"http://[::1]:8000/", false},
      {"http://localhost:8000/", false},
      {"http://127.0.0.2:8000/", false},
      {"file:///127.0.0.1/x", false},
      {"data:text/html,http://127.0.0.1/", false},
      {"about:blank", false},
      {"blob:http://127.0.0.1:8000/uuid", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pattern->matches(parsed(c.url)), c.matches) << c.url;
  }
}

TEST(UrlPattern, LiteralComponents) {
  struct Case {
    const char* pattern;
    const char* url;
    bool matches;
  };
  const Case cases[] = {
      {"https://example.com/app/*", "https://example.com/app/x/y", true},
      {"https://example.com/app/*", "https://example.com/apple", false},
      {"https://EXAMPLE.com:443/app", "https://example.com/app?x#y", true},
      {"https://example.com/app", "https://example.com/app/", false},
      {"https://example.com/", "https://example.com:8443/", false},  // no port: default only
      {"https://example.com/?a=1", "https://example.com/?a=2", false},
      {"https://example.com/#top", "https://example.com/#top", true},
      {"https://u@example.com/", "https://example.com/", false},
      {"*://*:*/*", "ws://anything:1/x", true},
  };
  for (const auto& c : cases) {
    auto pattern = UrlPattern::compile(c.pattern);
    ASSERT_TRUE(pattern.has_value()) << c.pattern << ": " << pattern.error();
    EXPECT_EQ(pattern->matches(parsed(c.url)), c.matches) << c.pattern << " vs " << c.url;
  }
}

TEST(UrlPattern, RefusesWhatItDoesNotSupport) {
  for (const char* text :
       {"", "/app/*", "http:127.0.0.1", "http://127.0.0.1/:id", "http://127.0.0.1/(a|b)",
        "http://127.0.0.1/a*b", "http://*.example/", "http://127.0.0.1/{a}?", "http://127.0.0.1/*?",
        "http://127.0.0.1:8x/", "http://a b/", "morvex://app/", "http://127.0.0.1/a\\b"}) {
    EXPECT_FALSE(UrlPattern::compile(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace morvex
