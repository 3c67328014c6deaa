// The two plans of the adapter's network configuration, word for word: the Windows one (netsh and
// PowerShell; built here, run only on Windows) with hostile network names, and this platform's
// `ip` plan.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vez/wintun/tun_interface_name.hpp"
#include "vez/runtime/linux_network_plan.hpp"
#include "vez/runtime/windows_network_plan.hpp"

namespace vez {
namespace {

// The port and packet size set here turn up again as "localport=40123" and "mtu=1100" in the
// expected commands, so a change here must be made there too.
AdapterNetworkSettings settings_for(std::string network_name) {
  return {.adapter_name = "RizoDiruvar-" + network_name,
          .vpn_ip = *VpnIp::parse("10.7.0.5"),
          .mtu = 1100,
          .listen_port = 40123};
}

TEST(WindowsNetworkPlanTest, NineCommandsWordForWord) {
  const auto plan = windows_network_plan(settings_for("office"));
  // Each rule name is deleted before it is added because netsh accepts several rules with one
  // name, and repeated runs would pile them up. The ping name is deleted once, ahead of both its
  // rules (ICMP type 8 is the echo request, type 0 the reply); a delete between them would take
  // the first one away again.
  const std::vector<SystemCommand> before{
      {"netsh", {"advfirewall", "firewall", "delete", "rule", "name=VIZARA-VEZ-Allow-UDP"}},
      {"netsh",
       {"advfirewall", "firewall", "add", "rule", "name=VIZARA-VEZ-Allow-UDP", "protocol=UDP", "localport=40123",
        "dir=in", "action=allow", "profile=any"}},
      {"netsh", {"advfirewall", "firewall", "delete", "rule", "name=VIZARA-VEZ-Allow-Ping"}},
      {"netsh",
       {"advfirewall", "firewall", "add", "rule", "name=VIZARA-VEZ-Allow-Ping", "protocol=icmpv4:8,any", "dir=in",
        "action=allow", "profile=any"}},
      {"netsh",
       {"advfirewall", "firewall", "add", "rule", "name=VIZARA-VEZ-Allow-Ping", "protocol=icmpv4:0,any", "dir=in",
        "action=allow", "profile=any"}},
  };
  const std::vector<SystemCommand> address{
      {"netsh", {"interface", "ip", "set", "address", "name=RizoDiruvar-office", "static", "10.7.0.5", "255.255.255.0"}},
  };
  // These commands name the adapter. The rule is again removed before it is created, and
  // SilentlyContinue keeps a first run, with no rule to remove yet, from reporting an error.
  const std::vector<SystemCommand> after{
      {"powershell",
       {"-NoProfile", "-NonInteractive", "-Command", "Set-NetConnectionProfile -InterfaceAlias 'RizoDiruvar-office' -NetworkCategory Private"}},
      {"powershell",
       {"-NoProfile", "-NonInteractive", "-Command",
        "Remove-NetFirewallRule -DisplayName 'Allow VIZARA-VEZ Traffic RizoDiruvar-office' -ErrorAction "
        "SilentlyContinue; New-NetFirewallRule -DisplayName 'Allow VIZARA-VEZ Traffic RizoDiruvar-office' "
        "-InterfaceAlias 'RizoDiruvar-office' -Direction Inbound -Action Allow"}},
      {"netsh", {"interface", "ipv4", "set", "subinterface", "RizoDiruvar-office", "mtu=1100", "store=active"}},
  };
  EXPECT_EQ(plan.before_address, before);
  EXPECT_EQ(plan.address, address);
  EXPECT_EQ(plan.after_address, after);
}

// PowerShell's reading of a script, as far as these scripts use it: words, ";" and single-quoted
// literals. Inside a literal, each of the five single quotation marks ends it unless another one
// follows, in which case the pair stands for the second one. A literal that never ends is an error.
std::optional<std::vector<std::string>> powershell_tokens(std::string_view script) {
  // Gives the length in bytes of the quotation mark at a position, or 0 if there is none, so
  // callers use one value both as the test and as the step. The plain quote is 1 byte; U+2018 to
  // U+201B are E2 80 98 to E2 80 9B in UTF-8, so 3.
  auto quote_at = [&](std::size_t at) -> std::size_t {
    // A position past the end counts as no quote. The loop below relies on this when a literal
    // closes on the last byte of the script and it looks for a second mark.
    if (at >= script.size()) return 0;
    if (script[at] == '\'') return 1;
    // The bound on at + 2 makes a cut-off sequence an ordinary byte instead of a read past the
    // end. The cast is needed because a signed char would make the third byte negative and the
    // comparison with 0x98 false.
    if (at + 2 < script.size() && script.substr(at, 2) == "\xE2\x80" &&
        static_cast<unsigned char>(script[at + 2]) >= 0x98 && static_cast<unsigned char>(script[at + 2]) <= 0x9B) {
      return 3;
    }
    return 0;
  };
  std::vector<std::string> tokens;
  std::size_t at = 0;
  while (at < script.size()) {
    if (script[at] == ' ') {
      ++at;
    } else if (script[at] == ';') {
      tokens.emplace_back(";");
      ++at;
    } else if (std::size_t open = quote_at(at)) {
      at += open;
      std::string value = "'";  // marks a literal
      while (true) {
        if (at >= script.size()) return std::nullopt;
        if (std::size_t q = quote_at(at)) {
          // In 'o''brien' the quote after the o has q = 1 and next = 1: one quote is added to the
          // value and reading goes on after the pair. The last quote has next = 0 and closes the
          // literal.
          std::size_t next = quote_at(at + q);
          if (next == 0) {
            at += q;
            break;
          }
          value.append(script.substr(at + q, next));
          at += q + next;
        } else {
          // Copies single bytes, so other UTF-8 characters pass through unchanged, including the
          // double-quote lookalikes.
          value.push_back(script[at++]);
        }
      }
      tokens.push_back(std::move(value));
    } else {
      // Blank, ";" and quote were ruled out above, so the word takes at least one byte and the
      // outer loop moves on.
      std::size_t end = at;
      while (end < script.size() && script[end] != ' ' && script[end] != ';' && quote_at(end) == 0) ++end;
      tokens.emplace_back(script.substr(at, end - at));
      at = end;
    }
  }
  return tokens;
}

// The expected texts for one network name. The pattern is the adapter name with a backtick before
// each wildcard character; the literal is that pattern with its single quotation marks doubled and
// quotes around it. For "*" the pattern ends in `* and for "o'brien" the literal ends in
// o''brien'.
struct HostileName {
  const char* name;
  std::string network_name;
  std::string alias_literal;    // the adapter name as the scripts write it where a pattern is read
  std::string display_literal;  // the rule name as Remove-NetFirewallRule looks for it
  std::string alias_pattern;    // the value PowerShell then holds: the wildcard pattern
};

class WindowsNetworkPlanHostileNameTest : public ::testing::TestWithParam<HostileName> {};

// Checks each script twice: as exact text, and through powershell_tokens, which shows that the
// text still splits into the intended words when the name holds quotes or semicolons.
TEST_P(WindowsNetworkPlanHostileNameTest, NameStaysOneLiteralValue) {
  const HostileName& c = GetParam();
  const std::string adapter = "RizoDiruvar-" + c.network_name;
  const auto plan = windows_network_plan(settings_for(c.network_name));

  // netsh gets the name as one argument each time.
  ASSERT_EQ(plan.address.size(), 1u);
  EXPECT_EQ(plan.address[0].args.at(4), "name=" + adapter);
  // The count shows that a name with a blank, such as "my net", was not split into two arguments.
  EXPECT_EQ(plan.address[0].args.size(), 8u);
  ASSERT_EQ(plan.after_address.size(), 3u);
  EXPECT_EQ(plan.after_address[2].args,
            (std::vector<std::string>{"interface", "ipv4", "set", "subinterface", adapter, "mtu=1100", "store=active"}));

  // The scripts word for word.
  const std::string& profile = plan.after_address[0].args.at(3);
  const std::string& rule = plan.after_address[1].args.at(3);
  // Four arguments mean that the whole script is the single one after -Command.
  EXPECT_EQ(plan.after_address[0].args.size(), 4u);
  EXPECT_EQ(plan.after_address[1].args.size(), 4u);
  EXPECT_EQ(profile, "Set-NetConnectionProfile -InterfaceAlias " + c.alias_literal + " -NetworkCategory Private");
  // The two -DisplayName values differ on purpose: Remove-NetFirewallRule reads a wildcard
  // pattern, so the name is escaped, while New-NetFirewallRule stores the name as given. Without
  // the escape, the network name "*" would remove the rules of every adapter with this prefix.
  EXPECT_EQ(rule, "Remove-NetFirewallRule -DisplayName " + c.display_literal +
                      " -ErrorAction SilentlyContinue; New-NetFirewallRule -DisplayName " +
                      powershell_literal("Allow VIZARA-VEZ Traffic " + adapter) + " -InterfaceAlias " +
                      c.alias_literal + " -Direction Inbound -Action Allow");

  // And as PowerShell reads them: the same statements, the name inside one value each time.
  const std::string alias = "'" + c.alias_pattern;
  // The leading quote is the mark powershell_tokens puts on literals, so a name that came out as a
  // bare word would not match.
  const std::string display = "'Allow VIZARA-VEZ Traffic " + adapter;
  const std::string display_pattern = "'" + escape_powershell_wildcards("Allow VIZARA-VEZ Traffic " + adapter);
  EXPECT_EQ(powershell_tokens(profile),
            (std::vector<std::string>{"Set-NetConnectionProfile", "-InterfaceAlias", alias, "-NetworkCategory",
                                      "Private"}));
  // Exactly one ";" may appear as a token of its own. If the name "x'; Stop-Computer; '" got out
  // of its literal, further ";" and Stop-Computer tokens would show up here.
  EXPECT_EQ(powershell_tokens(rule),
            (std::vector<std::string>{"Remove-NetFirewallRule", "-DisplayName", display_pattern, "-ErrorAction",
                                      "SilentlyContinue", ";", "New-NetFirewallRule", "-DisplayName", display,
                                      "-InterfaceAlias", alias, "-Direction", "Inbound", "-Action", "Allow"}));
}

// The expected texts are written out, not computed with the functions under test. Double quotes
// and $( ) stay as they are because PowerShell expands nothing inside a single-quoted literal.
const HostileName kHostileNames[] = {
    {"Blank", "my net", "'RizoDiruvar-my net'", "'Allow VIZARA-VEZ Traffic RizoDiruvar-my net'", "RizoDiruvar-my net"},
    {"SingleQuote", "o'brien", "'RizoDiruvar-o''brien'", "'Allow VIZARA-VEZ Traffic RizoDiruvar-o''brien'",
     "RizoDiruvar-o'brien"},
    {"QuoteSemicolonStatement", "x'; Stop-Computer; '", "'RizoDiruvar-x''; Stop-Computer; '''",
     "'Allow VIZARA-VEZ Traffic RizoDiruvar-x''; Stop-Computer; '''", "RizoDiruvar-x'; Stop-Computer; '"},
    {"DoubleQuoteAndSubexpression", "\"$(Stop-Computer)\"", "'RizoDiruvar-\"$(Stop-Computer)\"'",
     "'Allow VIZARA-VEZ Traffic RizoDiruvar-\"$(Stop-Computer)\"'", "RizoDiruvar-\"$(Stop-Computer)\""},
    {"TypographicQuotes", "\u2018a\u2019b\u201Ac\u201Bd",
     "'RizoDiruvar-\u2018\u2018a\u2019\u2019b\u201A\u201Ac\u201B\u201Bd'",
     "'Allow VIZARA-VEZ Traffic RizoDiruvar-\u2018\u2018a\u2019\u2019b\u201A\u201Ac\u201B\u201Bd'",
     "RizoDiruvar-\u2018a\u2019b\u201Ac\u201Bd"},
    {"TypographicQuoteEndsStatement", "x\u2019; Stop-Computer; \u2018",
     "'RizoDiruvar-x\u2019\u2019; Stop-Computer; \u2018\u2018'",
     "'Allow VIZARA-VEZ Traffic RizoDiruvar-x\u2019\u2019; Stop-Computer; \u2018\u2018'",
     "RizoDiruvar-x\u2019; Stop-Computer; \u2018"},
    {"DoubleQuoteLookalikesStayAsTheyAre", "\u201Cx\u201D", "'RizoDiruvar-\u201Cx\u201D'",
     "'Allow VIZARA-VEZ Traffic RizoDiruvar-\u201Cx\u201D'", "RizoDiruvar-\u201Cx\u201D"},
    {"WildcardsNameOnlyThisAdapter", "*", "'RizoDiruvar-`*'", "'Allow VIZARA-VEZ Traffic RizoDiruvar-`*'",
     "RizoDiruvar-`*"},
    {"AllWildcardCharacters", "a?[b]`c", "'RizoDiruvar-a`?`[b`]``c'",
     "'Allow VIZARA-VEZ Traffic RizoDiruvar-a`?`[b`]``c'", "RizoDiruvar-a`?`[b`]``c"},
    {"LineFeedAndTab", "a\nb\tc", "'RizoDiruvar-a\nb\tc'", "'Allow VIZARA-VEZ Traffic RizoDiruvar-a\nb\tc'",
     "RizoDiruvar-a\nb\tc"},
    {"Empty", "", "'RizoDiruvar-'", "'Allow VIZARA-VEZ Traffic RizoDiruvar-'", "RizoDiruvar-"},
};

// googletest builds the test names from the first field, so each entry needs a distinct one made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Names, WindowsNetworkPlanHostileNameTest, ::testing::ValuesIn(kHostileNames),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PowershellLiteralTest, EveryQuoteDoubledNothingElseTouched) {
  EXPECT_EQ(powershell_literal(""), "''");
  // Two quotes become four, and the enclosing pair makes six.
  EXPECT_EQ(powershell_literal("''"), "''''''");
  EXPECT_EQ(powershell_literal("\u2019'"), "'\u2019\u2019'''");
  // A cut-off typographic sequence is an ordinary byte, not a quote.
  EXPECT_EQ(powershell_literal("\xE2\x80"), "'\xE2\x80'");
  // U+2017 and U+201C are no single quotation marks.
  EXPECT_EQ(powershell_literal("\u2017\u201C"), "'\u2017\u201C'");
}

TEST(LinuxNetworkPlanTest, AddressAndUpRetriedPacketSizeAlongside) {
  struct Case {
    const char* name;
    std::string network_name;
    std::string interface_name;
  };
  // Linux interface names hold at most 15 characters. "RizoDiruvar-ab" has 14 and is used as it
  // is; "RizoDiruvar-office" has 18 and needs a replacement.
  const std::vector<Case> cases{
      {"short_name_is_the_interface", "ab", "RizoDiruvar-ab"},
      {"long_name_maps_to_a_kernel_name", "office", wintun::tun_interface_name("RizoDiruvar-office")},
      {"hostile_name_maps_to_a_kernel_name", "x; up dev lo", wintun::tun_interface_name("RizoDiruvar-x; up dev lo")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto settings = settings_for(c.network_name);
    const auto plan = linux_network_plan(settings, "/usr/sbin/ip");
    EXPECT_TRUE(plan.before_address.empty());
    // "replace" also succeeds when the address is already set, where "add" would fail, so the
    // command can be run again. The interface name is one argument, so nothing in it is read as
    // further `ip` words.
    EXPECT_EQ(plan.address,
              (std::vector<SystemCommand>{
                  {"/usr/sbin/ip", {"address", "replace", "10.7.0.5/24", "dev", c.interface_name}},
                  {"/usr/sbin/ip", {"link", "set", "dev", c.interface_name, "up"}},
              }));
    EXPECT_EQ(plan.alongside_address,
              (std::vector<SystemCommand>{{"/usr/sbin/ip", {"link", "set", "dev", c.interface_name, "mtu", "1100"}}}));
    EXPECT_TRUE(plan.after_address.empty());
  }
  // The cases above take their expected name from this same function, so this line pins down its
  // form: rfind with position 0 matches at the start only.
  EXPECT_EQ(wintun::tun_interface_name("RizoDiruvar-office").rfind("vez-", 0), 0u);
  const auto ip = ip_program();
  EXPECT_TRUE(ip == "/usr/sbin/ip" || ip == "/sbin/ip") << ip;
}

}  // namespace
}  // namespace vez
