// The address check that stands before the system's opener: which addresses count as web
// addresses, and which of them as https addresses, for the download address that comes
// from the network.
#include <gtest/gtest.h>

#include <string>

#include "platform/open_url.h"

namespace tarnwick::platform {
namespace {

struct AddressCase {
  std::string url;
  bool web;    // is_web_address
  bool https;  // is_https_address
};

TEST(AddressCheck, AcceptsOnlyWebAddressesWithAUsableHost) {
  const AddressCase cases[] = {
      // Ordinary good addresses.
      {"https://example.com", true, true},
      {"https://example.com/", true, true},
      {"https://dl.example.com/Tarnwick-v15122025.exe", true, true},
      {"https://dl.example.com:8443/x?y=1#z", true, true},
      {"https://example.com?x=1", true, true},
      {"https://example.com#top", true, true},
      {"https://example.com./x", true, true},
      {"https://my_host-1.example.com/x", true, true},
      {"https://127.0.0.1:443/manifest.json", true, true},
      {"https://[::1]/x", true, true},
      {"https://[::1]:8443/x", true, true},
      {"https://[2001:db8::8a2e:370:7334]/x", true, true},
      {"https://[::ffff:192.0.2.1]/x", true, true},
      {"https://[1:2:3:4:5:6:7:8]/x", true, true},
      {"https://[1::]/x", true, true},
      {"https://[::]/x", true, true},
      {"https://user@example.com/x", true, true},
      {"https://user:secret@example.com:8443/x", true, true},
      {"https://us%40er@example.com/x", true, true},
      {"https://b\xc3\xbc" "cher.example/x", true, true},
      {"https://example.com/a?q=$(id);x='y'&z=`w`", true, true},
      {"HTTPS://Example.com/a", true, true},
      {"Https://example.com", true, true},
      {"http://example.com/setup.exe", true, false},
      {"HTTP://example.com", true, false},
      {"http://[::1]:80/", true, false},

      // No usable host.
      {"https://", false, false},
      {"https:///x", false, false},
      {"https://?x", false, false},
      {"https://#x", false, false},
      {"https://:443/x", false, false},
      {"https://:443", false, false},
      {"https://@/x", false, false},
      {"https://@", false, false},
      {"https://user@", false, false},
      {"https://user@/x", false, false},
      {"https://user:pw@:443/x", false, false},
      {"https://[", false, false},
      {"https://[/x", false, false},
      {"https://[]/x", false, false},
      {"https://[::1/x", false, false},
      {"https://[::1]x/", false, false},
      {"https://[example.com]/x", false, false},
      {"https://[fe80::1%25eth0]/x", false, false},
      {"https://[:::]/x", false, false},
      {"https://[::1::2]/x", false, false},
      {"https://[1:2:3:4:5:6:7:8:9]/x", false, false},
      {"https://[1:2:3:4:5:6:7]/x", false, false},
      {"https://[12345::1]/x", false, false},
      {"https://[::1:]/x", false, false},
      {"https://[:1::2]/x", false, false},
      {"https://[::256.0.0.1]/x", false, false},
      {"https://[::1.2.3]/x", false, false},
      {"https://[1.2.3.4::]/x", false, false},
      {"https://[v1.future]/x", false, false},
      {"https://./x", false, false},
      {"https://../x", false, false},
      {"https://a..b/x", false, false},
      {"https://.example.com/x", false, false},
      {"http://", false, false},

      // Ports.
      {"https://example.com:/x", false, false},
      {"https://example.com:0/x", false, false},
      {"https://example.com:65535/x", true, true},
      {"https://example.com:65536/x", false, false},
      {"https://example.com:123456/x", false, false},
      {"https://example.com:-1/x", false, false},
      {"https://example.com:8a/x", false, false},
      {"https://example.com:443:443/x", false, false},

      // A host that readers of the address would disagree on.
      {"https://a@b@example.com/x", false, false},
      {"https://example.com\\@evil.example/x", false, false},
      {"https://evil.example\\.example.com/x", false, false},
      {"https://us%4@example.com/x", false, false},
      {"https://user%@example.com/x", false, false},
      {"https://exa<mple.com/x", false, false},
      {"https://example.com%2f.evil/x", false, false},

      // Blanks and control characters anywhere.
      {"https://exa mple.com", false, false},
      {"https://example.com/a b", false, false},
      {" https://example.com", false, false},
      {"https://example.com/\n", false, false},
      {"https://example.com/a\nPlease visit http://evil.example", false, false},
      {"https://example.com/\t", false, false},
      {"https://example.com/\x7f", false, false},
      {std::string("https://example.com/\0x", 22), false, false},

      // Other schemes and no scheme.
      {"", false, false},
      {"-https://example.com", false, false},
      {"example.com", false, false},
      {"//example.com/x", false, false},
      {"https:example.com", false, false},
      {"https:/example.com", false, false},
      {"httpx://example.com", false, false},
      {"httpss://example.com", false, false},
      {"ftp://example.com/x", false, false},
      {"file:///etc/passwd", false, false},
      {"file://example.com/x", false, false},
      {"javascript:alert(1)", false, false},
      {"mailto:a@example.com", false, false},
      {"C:\\Windows\\System32\\calc.exe", false, false},
      {"-h", false, false},
  };
  for (const AddressCase& c : cases) {
    EXPECT_EQ(is_web_address(c.url), c.web) << c.url;
    EXPECT_EQ(is_https_address(c.url), c.https) << c.url;
  }
}

}  // namespace
}  // namespace tarnwick::platform
