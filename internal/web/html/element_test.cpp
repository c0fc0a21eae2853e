/*
 * Pins the exact text that elements, fragments, isolates, styles and whole documents render to,
 * comparing complete strings so that one changed newline or entity fails. Values are built by
 * chaining calls on temporaries or on named objects, which between them use both the rvalue and
 * the lvalue overloads of the builder. A table drives the escaping through text, attributes and
 * fragments; the other tests cover layout, copying and nesting. The void element checks sit in a
 * suite ending in DeathTest, which GoogleTest runs ahead of the others.
 */
#include "internal/web/html/element.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarnwick::web::html {
namespace {

// One expected string serves text and attributes alike, because AppendEscaped is not told which of
// the two it is writing. The input is a string_view so that it can hold a NUL.
struct EscapeCase {
  std::string_view name;
  std::string_view in;
  std::string_view out;  // as text; the same inside a quoted attribute value
};

// Invalid UTF-8 costs one U+FFFD per byte, not one per sequence: E2 82 cut short gives two, F4 90
// 80 80 gives four. The NUL row passes its length 3, since a plain literal would end after "a",
// and its expected value is split before "b" because b is a hex digit and would be read as part of
// \xBD.
const EscapeCase kEscapeCases[] = {
    {"plain", "Front Desk", "Front Desk"},
    {"unicode kept", "plain ünïcode", "plain ünïcode"},
    {"arabic kept", "عم تطبع", "عم تطبع"},
    {"markup", "<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
    {"ampersand", "a&b &amp;", "a&amp;b &amp;amp;"},
    {"double quote breaks out of an attribute", "x\" onmouseover=\"alert(1)",
     "x&#34; onmouseover=&#34;alert(1)"},
    {"single quote", "it's", "it&#39;s"},
    {"comment and doctype", "<!-- --><!DOCTYPE x>", "&lt;!-- --&gt;&lt;!DOCTYPE x&gt;"},
    {"end tag of a raw text element", "</style></title>", "&lt;/style&gt;&lt;/title&gt;"},
    {"javascript URL as text stays text", "javascript:alert(1)", "javascript:alert(1)"},
    {"NUL becomes U+FFFD", std::string_view("a\0b", 3),
     "a\xEF\xBF\xBD"
     "b"},
    {"U+2028 and U+2029 are ordinary text in HTML", "a\u2028b\u2029c", "a\u2028b\u2029c"},
    {"lone continuation byte", "a\x80z", "a\xEF\xBF\xBDz"},
    {"truncated sequence", "a\xE2\x82", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"overlong less-than cannot become markup", "\xC0\xBC", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"UTF-16 surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"U+FFFD itself kept", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
    {"four-byte emoji kept", "\xF0\x9F\x96\xA8", "\xF0\x9F\x96\xA8"},
    {"empty", "", ""},
};

TEST(ElementTest, EscapesTextAndAttributeValues) {
  for (const auto& c : kEscapeCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Element("p").Text(c.in).Render(), "<p>" + std::string(c.out) + "</p>");
    EXPECT_EQ(Element("p").Attr("title", c.in).Render(),
              "<p title=\"" + std::string(c.out) + "\"></p>");
    // A fragment adds nothing around its parts, so the result is the escaped text alone.
    EXPECT_EQ(Fragment().Text(c.in).Render(), c.out);
  }
}

TEST(ElementTest, WritesAttributesInOrderAndFlagsBare) {
  // The chain returns an rvalue reference to the temporary, and auto moves it into e. Binding it
  // with auto&& instead would leave a dangling reference after this statement.
  auto e = Element("input")
               .Attr("type", "checkbox")
               .Attr("name", "printer")
               .Attr("value", 42)
               .Attr("maxlength", -1)
               .Flag("checked")
               .Flag("disabled", false)
               .Attr("aria-label", "a \"b\"")
               .Attr("data-label", "x");
  // The flag set to false leaves no trace, not even a space, and input, being void, gets no end
  // tag.
  EXPECT_EQ(e.Render(),
            "<input type=\"checkbox\" name=\"printer\" value=\"42\" maxlength=\"-1\" checked "
            "aria-label=\"a &#34;b&#34;\" data-label=\"x\">");
}

TEST(ElementTest, URLAttributesTakeURLs) {
  // The URL argument selects the URLAttrName overload; "href" as an AttrName would not compile.
  EXPECT_EQ(Element("a").Attr("href", URL::Path("/printers")).Text("Printers").Render(),
            "<a href=\"/printers\">Printers</a>");
  // The "&" of a query is escaped as in any attribute value.
  EXPECT_EQ(Element("form")
                .Attr("action", URL::Path("/settings?saved=1&x=2#updates"))
                .Attr("method", "post")
                .Render(),
            "<form action=\"/settings?saved=1&amp;x=2#updates\" method=\"post\"></form>");
  // Four bytes make one full base64 group, iVBO, and a last byte padded to Rw==. Escaping leaves
  // the = signs alone.
  EXPECT_EQ(Element("img").Attr("src", URL::PNG("\x89PNG")).Render(),
            "<img src=\"data:image/png;base64,iVBORw==\">");
}

TEST(ElementTest, LaysOutBlocksOnLinesAndInlineContentSideBySide) {
  auto page = Element("html")
                  .Attr("lang", "ar")
                  .Attr("dir", "rtl")
                  .Add(Element("head").Add(Element("meta").Attr("charset", "utf-8")))
                  .Add(Element("body").Add(
                      Element("p").Text("Powered by ").Add(Element("b").Text("Tarnwick"))));
  // html, head and body are block elements, so a newline follows the start tag and each child. p
  // is not, so the text and the b element touch, and the only space is the one in the text.
  EXPECT_EQ(page.Render(),
            "<html lang=\"ar\" dir=\"rtl\">\n<head>\n<meta charset=\"utf-8\">\n</head>\n"
            "<body>\n<p>Powered by <b>Tarnwick</b></p>\n</body>\n</html>");
  // An empty block stays on one line.
  EXPECT_EQ(Element("main").Render(), "<main></main>");
  // A table's rows and a list's items are blocks of lines; cells are not.
  EXPECT_EQ(Element("tr").Add(Element("td").Text("1")).Add(Element("td").Text("2")).Render(),
            "<tr>\n<td>1</td>\n<td>2</td>\n</tr>");
  // div is missing from kBlockElements, so the two spans get no white space between them that a
  // browser could show.
  EXPECT_EQ(Element("div").Add(Element("span")).Add(Element("span")).Render(),
            "<div><span></span><span></span></div>");
}

TEST(ElementTest, FragmentsJoinTheirParent) {
  Fragment fields;
  fields.Add(Element("input").Attr("type", "hidden").Attr("name", "csrf").Attr("value", "t<k>"));
  fields.Add(Element("button").Text("Save"));
  EXPECT_TRUE(Fragment().Empty());
  EXPECT_FALSE(fields.Empty());
  // A fragment hands over its parts one by one, not as a single string. The form therefore has
  // three children, the input, the button and "end", and writes each on its own line.
  auto form = Element("form").Add(fields).Add(Fragment().Text("end"));
  EXPECT_EQ(form.Render(),
            "<form>\n<input type=\"hidden\" name=\"csrf\" value=\"t&lt;k&gt;\">\n"
            "<button>Save</button>\nend\n</form>");
  // Without a block parent the same parts are joined with no newline, and the hr comes through
  // unescaped because it is Trusted.
  EXPECT_EQ(Fragment().Add(fields).Add(Trusted("<hr>")).Render(),
            "<input type=\"hidden\" name=\"csrf\" value=\"t&lt;k&gt;\"><button>Save</button><hr>");
}

TEST(ElementTest, IsolateRunsBecomeBdiElements) {
  // In the nested case the first PDI closes the inner bdi and the second the outer one. The
  // unclosed run still gets its end tag, so the output stays balanced. In the last case U+2065 is
  // E2 81 A5, one below LRI at E2 81 A6, so a match on the first two bytes alone would be too
  // wide.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain <b>", "plain &lt;b&gt;"},
      {"\u0645\u062b\u0644 \u2066https://\u2069.",
       "\u0645\u062b\u0644 <bdi dir=\"ltr\">https://</bdi>."},
      {"\u2067r\u2069 \u2068Anna & co\u2069", "<bdi dir=\"rtl\">r</bdi> <bdi>Anna &amp; co</bdi>"},
      {"a\u2066b\u2068c\u2069d\u2069e", "a<bdi dir=\"ltr\">b<bdi>c</bdi>d</bdi>e"},
      {"stray\u2069 end", "stray end"},
      {"open \u2066ipp://<x>", "open <bdi dir=\"ltr\">ipp://&lt;x&gt;</bdi>"},
      // Other three-byte characters that start alike stay as they are.
      {"\u2014 \u2065", "\u2014 \u2065"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Isolated(c.in).Render(), c.out);
  }
  // The isolate's parts join the text inside an inline parent, so the sentence keeps just its own
  // spaces.
  EXPECT_EQ(Element("p").Text("x ").Add(Isolated("\u2066a\u2069")).Render(),
            "<p>x <bdi dir=\"ltr\">a</bdi></p>");
}

TEST(ElementTest, ChildIsCopiedAsItIsWhenAdded) {
  Element li("li");
  li.Text("one");
  Element ul("ul");
  ul.Add(li);
  // Changing li now must not reach the copy already in ul; only the item added next shows "
  // changed".
  li.Text(" changed");
  // li is moved from here and must not be read afterwards.
  ul.Add(std::move(li));
  EXPECT_EQ(ul.Render(), "<ul>\n<li>one</li>\n<li>one changed</li>\n</ul>");
}

// Has to be constexpr with static storage, since the consteval constructor of Trusted takes
// nothing else.
constexpr std::string_view kSVG = R"(<svg viewBox="0 0 1 1"><path d="M0 0"/></svg>)";

TEST(ElementTest, TrustedAndStyleAreWrittenUnchanged) {
  EXPECT_EQ(Element("span").Add(Trusted(kSVG)).Render(), "<span>" + std::string(kSVG) + "</span>");
  // Browsers do not decode entities inside a style element, so an escaped > or & would change the
  // CSS.
  EXPECT_EQ(Style("p>b{content:\"&\"}").Render(), "<style>p>b{content:\"&\"}</style>");
  // style is not a block element: the newlines inside it come from the CSS itself, those around it
  // from head.
  EXPECT_EQ(Element("head").Add(Style("\na{}\n")).Render(),
            "<head>\n<style>\na{}\n</style>\n</head>");
}

TEST(ElementTest, DocumentStartsWithTheDoctype) {
  // The html element is empty and so stays on one line; the final newline is added by Document.
  EXPECT_EQ(Document(Element("html")), "<!DOCTYPE html>\n<html></html>\n");
}

TEST(ElementDeathTest, ContentForAVoidElementStops) {
  // EXPECT_DEATH runs the statement in a child process and matches the message against its error
  // output, so the test program itself goes on. Text and Add are both tried, as each must refuse
  // content.
  EXPECT_DEATH((void)Element("img").Text("x"), "void element");
  EXPECT_DEATH((void)Element("br").Add(Element("b")), "void element");
}

}  // namespace
}  // namespace tarnwick::web::html
