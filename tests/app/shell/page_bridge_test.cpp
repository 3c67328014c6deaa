// The page on the app's own scheme and its command bridge, in the real web view.
#include "support/in_process_shell.hpp"

#include <algorithm>
#include <thread>

namespace vez::testing {
namespace {

using nlohmann::json;

class PageBridgeTest : public InProcessShell {
 protected:
  void SetUp() override {
    InProcessShell::SetUp();
    // A skip or a fatal failure in the base SetUp() returns from that function only; without this
    // check the code below would go on with a shell that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(wait_for_web_ui(view()));
  }

  // Calls the bridge the way the page does and reports how the promise settled.
  json call(const std::string& name, const std::string& args_json) {
    // Dumping a string as JSON gives a quoted and escaped script literal, so the arguments reach
    // the bridge as text and not as an object: call("echo", "{}") runs invoke("echo", "{}"). Both
    // outcomes of the promise become a returned object, so a rejection is not mistaken for a
    // failing script.
    const std::string script = "return await window.__VEZ_NATIVE__.invoke(" + json(name).dump() + ", " +
                               json(args_json).dump() +
                               ").then((value) => ({ fulfilled: value }),"
                               "       (error) => ({ rejected: error, type: typeof error }));";
    auto result = run_page_script(view(), script);
    // A script that fails becomes an object too, which matches no expected result and prints its
    // error in the failed comparison.
    return result ? *result : json{{"script error", result.error()}};
  }
};

TEST_F(PageBridgeTest, PageComesFromTheAppsOwnScheme) {
  const std::string uri = webkit_web_view_get_uri(view());
  EXPECT_TRUE(uri.starts_with("vez://app/")) << uri;
  EXPECT_EQ(run_page_script(view(), "return location.origin;"), json("vez://app"));
  EXPECT_EQ(run_page_script(view(), "return document.title;"), json("VIZARA VEZ"));
  // The module script ran: the frame and the sidebar asked their first commands.
  EXPECT_TRUE(turn_main_loop_until([&] {
    for (const auto& call : commands_->calls()) {
      if (call.name == "get_app_version") return true;
    }
    return false;
  }));
}

TEST_F(PageBridgeTest, FilesAreServedWithTheirTypesAndOtherPathsGetTheStartPage) {
  // The page fetches from its own origin, so the answers come through the scheme handler. The
  // paths /peers and /settings/ name pages of the web UI and not files; an equal byte count is
  // taken as proof that they got the start page.
  const auto served = run_page_script(view(), R"js(
    const answer = async (path) => {
      const response = await fetch(path);
      return { type: response.headers.get('content-type'), size: (await response.arrayBuffer()).byteLength,
               csp: response.headers.get('content-security-policy') };
    };
    return {
      start: await answer('/'),
      script: await answer('/assets/index-e0e7f8c8.js'),
      escaped: await answer('/assets/index%2De0e7f8c8.js'),
      style: await answer('/assets/index-b4adbed7.css'),
      peers: await answer('/peers'),
      settings: await answer('/settings/'),
    };
  )js");
  ASSERT_TRUE(served) << served.error();
  const json& s = *served;
  SCOPED_TRACE(s.dump());
  EXPECT_EQ(s["start"]["type"], "text/html");
  EXPECT_EQ(s["script"]["type"], "text/javascript");
  EXPECT_EQ(s["style"]["type"], "text/css");
  // %2D is the escaped hyphen: the path has to be decoded before the file is looked up, or the
  // start page would come back with another size.
  EXPECT_EQ(s["escaped"]["size"], s["script"]["size"]);
  EXPECT_EQ(s["peers"]["type"], "text/html");
  EXPECT_EQ(s["peers"]["size"], s["start"]["size"]);
  EXPECT_EQ(s["settings"]["size"], s["start"]["size"]);
  // A header that is absent reads as null in the page and arrives here as JSON null.
  EXPECT_EQ(s["start"]["csp"], nullptr);
}

struct InvokeCase {
  const char* name;
  std::string command;
  std::string args_json;
  json settled;           // {"fulfilled": value} or {"rejected": text}
  // False where the bridge refuses the call itself, before the command handler sees it.
  bool reaches_handler;
};

class InvokeRoundTrip : public PageBridgeTest, public ::testing::WithParamInterface<InvokeCase> {};

TEST_P(InvokeRoundTrip, SettlesThePagesPromise) {
  const auto& row = GetParam();
  // The page has made calls of its own while loading, so only those recorded from here on are
  // looked at.
  const auto before = commands_->calls().size();
  json settled = call(row.command, row.args_json);
  // The page must receive a plain string, not an Error object. The type is then removed, as the
  // expected values do not hold it.
  if (row.settled.contains("rejected")) EXPECT_EQ(settled["type"], "string") << "the page gets the text itself";
  settled.erase("type");
  EXPECT_EQ(settled, row.settled);

  const auto calls = commands_->calls();
  std::vector<RecordedCall> made(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end());
  // The page may run its own commands in the meantime; calls with other names do not count.
  std::erase_if(made, [&](const RecordedCall& c) { return c.name != row.command; });
  if (row.reaches_handler) {
    ASSERT_EQ(made.size(), 1u);
    // Holds for the commands that answer from another thread as well: only their answer comes from
    // there, the call itself does not.
    EXPECT_EQ(made[0].thread, std::this_thread::get_id()) << "the handler runs on the main thread";
  } else {
    EXPECT_TRUE(made.empty());
  }
}

// The NUL case passes the length 7 (two braces, the NUL and four letters), because without it the
// string would end at the NUL and be the valid "{}". The deep case has balanced brackets, 100000
// each way, so it is refused for its depth and not for its syntax. An unknown command does reach
// the handler, which words the rejection itself.
INSTANTIATE_TEST_SUITE_P(
    Calls, InvokeRoundTrip,
    ::testing::Values(
        InvokeCase{"SynchronousValue", "echo", R"({"networkName":"lab","n":[1,2],"x":null})",
                   json{{"fulfilled", {{"networkName", "lab"}, {"n", {1, 2}}, {"x", nullptr}}}}, true},
        InvokeCase{"AsynchronousValueFromAnotherThread", "echo_later", R"({"delayMs":150,"a":"b"})",
                   json{{"fulfilled", {{"delayMs", 150}, {"a", "b"}}}}, true},
        InvokeCase{"SynchronousRejection", "refuse", R"({"text":"Connection is not active!"})",
                   json{{"rejected", "Connection is not active!"}}, true},
        InvokeCase{"AsynchronousRejectionFromAnotherThread", "refuse_later",
                   R"({"text":"Connection is already active!","delayMs":100})",
                   json{{"rejected", "Connection is already active!"}}, true},
        InvokeCase{"TextWithQuotesAndUnicodeUnchanged", "refuse", R"({"text":"Server error: \"quota\" – ünïcode"})",
                   json{{"rejected", "Server error: \"quota\" – ünïcode"}}, true},
        InvokeCase{"ArgumentTextThatIsNoJson", "join_network", "{networkName: lab}",
                   json{{"rejected", "The arguments of command join_network are not the JSON text of an object."}},
                   false},
        InvokeCase{"ArgumentTextThatIsNoObject", "join_network", "[\"lab\"]",
                   json{{"rejected", "The arguments of command join_network are not the JSON text of an object."}},
                   false},
        InvokeCase{"TextAfterANulInTheArguments", "echo", std::string("{}\0junk", 7),
                   json{{"rejected", "The arguments of command echo are not the JSON text of an object."}}, false},
        InvokeCase{"ArgumentsNestedTooDeep", "echo",
                   "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
                   json{{"rejected", "The arguments of command echo are not the JSON text of an object."}}, false},
        InvokeCase{"UnknownCommandIsTheHandlersBusiness", "no_such_command", "{}",
                   json{{"rejected", "Unknown command: no_such_command"}}, true},
        InvokeCase{"DroppedReplyRejectsInsteadOfHanging", "drop_reply", "{}",
                   json{{"rejected", "The command ended without an answer."}}, true},
        InvokeCase{"OnlyTheFirstAnswerCounts", "answer_twice", "{}", json{{"fulfilled", "first"}}, true},
        InvokeCase{"HandlerThatThrowsGivesTheGenericText", "throw", "{}",
                   json{{"rejected", "An unexpected internal error occurred. Please refer to the log file for details."}},
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PageBridgeTest, ArgumentsThatAreNoTextAreRefusedNotLeftWaiting) {
  // Passes an object where the bridge expects JSON text. The promise has to settle with the usual
  // rejection; if it stayed pending, the script would never return.
  const auto settled = run_page_script(view(), R"js(
    return await window.__VEZ_NATIVE__.invoke('echo', { networkName: 'lab' })
      .then((value) => ({ fulfilled: value }), (error) => ({ rejected: error }));
  )js");
  EXPECT_EQ(settled, json({{"rejected", "The arguments of command echo are not the JSON text of an object."}}));
}

// A page script can post to the message handler without the bridge's object: the whole text
// reaches the parser, a NUL and what follows it included.
TEST_F(PageBridgeTest, AMessagePostedWithTextAfterANulIsRefused) {
  const auto before = commands_->calls().size();
  // Posts the envelope directly and parses the raw reply, which carries an ok flag with either a
  // value or an error. The intact message shows that the envelope is right, so the second one
  // fails only for what follows its closing brace.
  const auto settled = run_page_script(view(), R"js(
    const post = (text) => window.webkit.messageHandlers.vezInvoke.postMessage(text).then((reply) => JSON.parse(reply));
    return {
      whole: await post(JSON.stringify({ name: 'echo', argsJson: '{"a":1}' })),
      after_nul: await post(JSON.stringify({ name: 'echo', argsJson: '{}' }) + '\u0000junk'),
    };
  )js");
  ASSERT_TRUE(settled) << settled.error();
  EXPECT_EQ((*settled)["whole"], (json{{"ok", true}, {"value", {{"a", 1}}}}));
  EXPECT_EQ((*settled)["after_nul"], (json{{"ok", false}, {"error", "The command call is malformed."}}));
  const auto calls = commands_->calls();
  // Exactly one echo: the intact message reached the handler, the one with the NUL did not.
  EXPECT_EQ(std::count_if(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end(),
                          [](const RecordedCall& c) { return c.name == "echo"; }),
            1);
}

TEST_F(PageBridgeTest, ManyOverlappingCallsEachGetTheirOwnAnswer) {
  // Odd calls go to echo_later with a delay that shrinks as i grows: call 1 asks for 95 ms, call
  // 19 for 5 ms, so later calls tend to finish first. Promise.all keeps the order of the calls, so
  // an answer given to the wrong promise shows as a number out of place.
  const auto settled = run_page_script(view(), R"js(
    const calls = [];
    for (let i = 0; i < 20; ++i) {
      calls.push(window.__VEZ_NATIVE__.invoke(i % 2 ? 'echo_later' : 'echo',
                                              JSON.stringify({ i, delayMs: (20 - i) * 5 })));
    }
    return (await Promise.all(calls)).map((answer) => answer.i);
  )js");
  ASSERT_TRUE(settled) << settled.error();
  json expected = json::array();
  for (int i = 0; i < 20; ++i) expected.push_back(i);
  EXPECT_EQ(*settled, expected);
}

TEST_F(PageBridgeTest, ThePageCannotReplaceTheBridge) {
  // Writing to a read-only property throws in strict mode and is ignored otherwise; the catches
  // accept both. What counts is that the last call still gets the handler's answer and not 'fake'.
  const auto kept = run_page_script(view(), R"js(
    try { window.__VEZ_NATIVE__ = { invoke: () => 'fake' }; } catch (e) {}
    try { window.__VEZ_NATIVE__.invoke = () => 'fake'; } catch (e) {}
    return await window.__VEZ_NATIVE__.invoke('echo', '{"real":true}');
  )js");
  EXPECT_EQ(kept, json({{"real", true}}));
}

TEST_F(PageBridgeTest, NoOtherPageLoadsAndNoSecondWindowOpens) {
  const auto opened = run_page_script(view(), R"js(
    const popup = window.open('vez://app/settings');
    location.href = 'file:///etc/hostname';
    return popup === null;
  )js");
  EXPECT_EQ(opened, json(true));
  // A refused navigation gives no signal to wait for, so the page gets time to leave before its
  // address is checked.
  turn_main_loop_for(500ms);
  EXPECT_EQ(run_page_script(view(), "return location.href;"), json("vez://app/"));
  // Neither the app's own scheme nor a file address may be handed on to the browser.
  EXPECT_TRUE(opened_in_browser_.empty());
}

TEST_F(PageBridgeTest, WebSiteLinksTheUserFollowsGoToTheBrowser) {
  // Scripts run by the test count as the user's own action, as a click does.
  ASSERT_TRUE(run_page_script(view(), R"js(
    const link = document.createElement('a');
    link.href = 'https://vizara-vez.net/help';
    document.body.appendChild(link);
    link.click();
    return true;
  )js"));
  // Waiting for the first link before clicking the second fixes the order that the comparison
  // below relies on. The first is an ordinary navigation, the second asks for a new window.
  ASSERT_TRUE(turn_main_loop_until([&] { return opened_in_browser_.size() == 1; }, 5s));
  ASSERT_TRUE(run_page_script(view(), R"js(
    const link = document.createElement('a');
    link.href = 'https://example.org/new-window';
    link.target = '_blank';
    document.body.appendChild(link);
    link.click();
    return true;
  )js"));
  ASSERT_TRUE(turn_main_loop_until([&] { return opened_in_browser_.size() == 2; }, 5s))
      << ::testing::PrintToString(opened_in_browser_);
  EXPECT_EQ(opened_in_browser_, (std::vector<std::string>{"https://vizara-vez.net/help", "https://example.org/new-window"}));
  // Opening the browser must not also take the view itself to the link.
  turn_main_loop_for(300ms);
  EXPECT_EQ(run_page_script(view(), "return location.origin;"), json("vez://app"));
}

TEST_F(PageBridgeTest, DeepLinksAndReloadsLandOnTheirPage) {
  webkit_web_view_load_uri(view(), "vez://app/settings");
  ASSERT_TRUE(wait_for_web_ui(view()));
  // Gives null while no heading has been drawn, so it can be polled: the page builds its content
  // after the document has loaded.
  const auto heading = [&] {
    return run_page_script(view(), "const h = document.querySelector('main h2, h2'); return h ? h.textContent : null;");
  };
  EXPECT_TRUE(turn_main_loop_until([&] { return heading() == json("Settings"); }, 10s));
  EXPECT_EQ(run_page_script(view(), "return location.pathname;"), json("/settings"));

  // The reload asks for /settings again, a path of the web UI, and the page has to find its way
  // from the address alone.
  webkit_web_view_reload(view());
  ASSERT_TRUE(wait_for_web_ui(view()));
  EXPECT_TRUE(turn_main_loop_until([&] { return heading() == json("Settings"); }, 10s));
}

TEST_F(PageBridgeTest, APageFromAnotherOriginCannotCallCommands) {
  // Take the navigation rules out of the way to get a foreign page into the view at all; the
  // bridge itself must still refuse it.
  const gulong rules = g_signal_handler_find(view(), G_SIGNAL_MATCH_ID,
                                             g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, nullptr,
                                             nullptr, nullptr);
  // The search matches by signal only, so it returns a handler of decide-policy whoever connected
  // it; 0 means that none was found.
  ASSERT_NE(rules, 0u);
  // Blocked and not disconnected, so that the same handler can be put back at the end.
  g_signal_handler_block(view(), rules);
  // The second address only sets the document's origin; the HTML comes from the string, and
  // example.org is not contacted for it.
  webkit_web_view_load_html(view(), "<!doctype html><title>elsewhere</title>", "https://example.org/");
  // Both conditions are needed: the view may not be loading yet while it still shows the app's
  // page.
  ASSERT_TRUE(turn_main_loop_until([&] {
    return !webkit_web_view_is_loading(view()) && std::string(webkit_web_view_get_uri(view())).starts_with("https:");
  })) << webkit_web_view_get_uri(view()) << " loading " << webkit_web_view_is_loading(view());
  const auto before = commands_->calls().size();
  // The bridge object exists in the foreign page too: the call returns the refusal text and not a
  // script error, so the refusal does not depend on hiding the object.
  const auto settled = call("echo", "{}");
  EXPECT_EQ(settled["rejected"], "Commands can only be called from the program's own page.") << settled.dump();
  // Not filtered by name: while the foreign page is shown, no command at all may reach the
  // handler.
  EXPECT_EQ(commands_->calls().size(), before);
  g_signal_handler_unblock(view(), rules);
}

}  // namespace
}  // namespace vez::testing
