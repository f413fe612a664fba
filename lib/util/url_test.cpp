#include "util/url.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qm::util {
namespace {

TEST(URL, ParseSplitsAndPrintsBack) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* opaque;
    const char* user;  // nullptr: no user information
    const char* host;
    const char* path;
    const char* raw_path;
    const char* query;
    const char* fragment;
    const char* hostname;
    const char* port;
    const char* string;  // nullptr: the text itself
  } cases[] = {
      {"tcp://0.0.0.0:22000", "tcp", "", nullptr, "0.0.0.0:22000", "", "", "", "", "0.0.0.0",
       "22000", nullptr},
      {"TCP6://[2001:db8::1]:22000", "tcp6", "", nullptr, "[2001:db8::1]:22000", "", "", "", "",
       "2001:db8::1", "22000", "tcp6://[2001:db8::1]:22000"},
      {"tcp://[::1]", "tcp", "", nullptr, "[::1]", "", "", "", "", "::1", "", nullptr},
      {"tcp://[fe80::1%25eth0]:1", "tcp", "", nullptr, "[fe80::1%eth0]:1", "", "", "", "",
       "fe80::1%eth0", "1", nullptr},
      {"relay://192.0.2.1:22067/?id=ABC&pingInterval=1m", "relay", "", nullptr, "192.0.2.1:22067",
       "/", "", "id=ABC&pingInterval=1m", "", "192.0.2.1", "22067", nullptr},
      {"dynamic+https://relays.example/endpoint", "dynamic+https", "", nullptr, "relays.example",
       "/endpoint", "", "", "", "relays.example", "", nullptr},
      {"socks5://us%3Aer:p%40ss@proxy.lan:1081/x", "socks5", "", "us:er", "proxy.lan:1081", "/x",
       "", "", "", "proxy.lan", "1081", nullptr},
      {"https://h/a%20b/c%2Fd?q=1#frag%20x", "https", "", nullptr, "h", "/a b/c/d", "/a%20b/c%2Fd",
       "q=1", "frag x", "h", "", nullptr},
      {"https://h/p?", "https", "", nullptr, "h", "/p", "", "", "", "h", "", nullptr},
      {"mailto:someone@example.com", "mailto", "someone@example.com", nullptr, "", "", "", "", "",
       "", "", nullptr},
      {"file:///etc/hosts", "file", "", nullptr, "", "/etc/hosts", "", "", "", "", "", nullptr},
      {"/relative/path?x=y", "", "", nullptr, "", "/relative/path", "", "x=y", "", "", "", nullptr},
      {"default", "", "", nullptr, "", "default", "", "", "", "", "", nullptr},
      {"tcp://h:", "tcp", "", nullptr, "h:", "", "", "", "", "h", "", nullptr},
      {"http://caf\xc3\xa9.example/", "http", "", nullptr, "caf\xc3\xa9.example", "/", "", "", "",
       "caf\xc3\xa9.example", "", "http://caf%C3%A9.example/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseURL(c.text);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->Opaque, c.opaque);
    if (c.user == nullptr) {
      EXPECT_FALSE(u->User);
    } else {
      ASSERT_TRUE(u->User);
      EXPECT_EQ(u->User->Username, c.user);
    }
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->RawPath, c.raw_path);
    EXPECT_EQ(u->RawQuery, c.query);
    EXPECT_EQ(u->Fragment, c.fragment);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    const std::string text = u->String();
    EXPECT_EQ(text, c.string != nullptr ? c.string : c.text);
    auto again = ParseURL(text);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *u);
  }
}

TEST(URL, RefusesWhatGeneralParsersRefuse) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"a:b\x01", "parse \"a:b\\x01\": net/url: invalid control character in URL"},
      {"tcp://[::1", "parse \"tcp://[::1\": missing ']' in host"},
      {"tcp://host:port", "parse \"tcp://host:port\": invalid port \":port\" after host"},
      {"tcp://a b:1", "parse \"tcp://a b:1\": invalid character \" \" in host name"},
      {"tcp://%41:1", "parse \"tcp://%41:1\": invalid URL escape \"%41\""},
      {"socks5://u:%zz@h:1", "parse \"socks5://u:%zz@h:1\": invalid URL escape \"%zz\""},
      {"socks5://u\"@h", "parse \"socks5://u\\\"@h\": net/url: invalid userinfo"},
      {"a:b/c:d", nullptr},  // a scheme: fine
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"%zz", "parse \"%zz\": invalid URL escape \"%zz\""},
      {"h#%zz", "parse \"h#%zz\": invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(u) << c.text;
      continue;
    }
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error().message(), c.error);
  }
}

TEST(URL, PasswordsStayOutOfLogsAndJSON) {
  auto u = ParseURL("socks5://bob:s3cret@proxy:1080");
  ASSERT_TRUE(u);
  ASSERT_TRUE(u->User);
  EXPECT_EQ(u->User->Password, "s3cret");
  EXPECT_EQ(u->String(), "socks5://bob:s3cret@proxy:1080");
  EXPECT_EQ(u->Redacted(), "socks5://bob:xxxxx@proxy:1080");
  nlohmann::ordered_json j = *u;
  EXPECT_EQ(j.dump().find("s3cret"), std::string::npos);
  EXPECT_EQ(ParseURL("tcp://h:1")->Redacted(), "tcp://h:1");
}

TEST(URL, ObjectForm) {
  nlohmann::ordered_json j = *ParseURL("tcp://0.0.0.0:22000");
  EXPECT_EQ(j.dump(), R"({"Scheme":"tcp","Opaque":"","User":null,"Host":"0.0.0.0:22000",)"
                      R"("Path":"","RawPath":"","ForceQuery":false,"RawQuery":"","Fragment":""})");
  nlohmann::ordered_json k = *ParseURL("relay://u@h:1/p%2Fq?#f");
  EXPECT_EQ(k.dump(), R"({"Scheme":"relay","Opaque":"","User":{},"Host":"h:1","Path":"/p/q",)"
                      R"("RawPath":"/p%2Fq","ForceQuery":true,"RawQuery":"","Fragment":"f"})");
  nlohmann::json plain = *ParseURL("mailto:x@y");
  EXPECT_EQ(plain["Opaque"], "x@y");
}

TEST(URL, Queries) {
  Values v;
  EXPECT_FALSE(ParseQuery("id=A%20B&x=1&x=2&flag&plus=a+b", v));
  EXPECT_EQ(v.Get("id"), "A B");
  EXPECT_EQ(v.values["x"], (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(v.Has("flag"));
  EXPECT_EQ(v.Get("flag"), "");
  EXPECT_EQ(v.Get("plus"), "a b");
  EXPECT_EQ(v.Get("missing"), "");

  Values bad;
  Error err = ParseQuery("a=%zz&b=2&c;d=3", bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(bad.Get("b"), "2") << "good pairs are read past a bad one";
  EXPECT_FALSE(bad.Has("a"));

  Values out;
  out.Set("id", "A B&C");
  out.Add("b", "1");
  EXPECT_EQ(out.Encode(), "b=1&id=A+B%26C");
  EXPECT_EQ(QueryEscape("a b/?"), "a+b%2F%3F");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(*QueryUnescape("a+b%2F"), "a b/");
}

}  // namespace
}  // namespace qm::util
