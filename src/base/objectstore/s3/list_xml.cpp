/*
 * Reads S3 XML replies by plain substring search for tag texts, not by building a tree. elements
 * finds the raw inner text of every match of one tag, and first unescapes the first of them.
 * parse_list_page applies these to Contents, CommonPrefixes and the truncation fields of a
 * ListObjectsV2 page. xml_unescape decodes entities and passes numeric references to append_utf8.
 * No state is shared between calls.
 */
#include "base/objectstore/s3/list_xml.h"

#include <charconv>
#include <cstdint>
#include <vector>

namespace vrel::base::objectstore::s3 {
namespace {

// Writes `cp` as 1 to 4 UTF-8 bytes, chosen by its range; the one caller passes only values up to
// 0x10FFFF. Example: 0xE9 is below 0x800, so it becomes 0xC0|(0xE9>>6) = 0xC3, then 0x80|0x29 =
// 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The raw inner texts of every <tag>...</tag> in `xml`, in order. An empty element written
// as <tag/> gives an empty text.
std::vector<std::string_view> elements(std::string_view xml, std::string_view tag) {
  std::vector<std::string_view> out;
  const std::string open = "<" + std::string(tag) + ">";
  const std::string empty = "<" + std::string(tag) + "/>";
  const std::string close = "</" + std::string(tag) + ">";
  std::size_t pos = 0;
  while (true) {
    // Both forms are searched from `pos` and the earlier one wins, so a `<Key/>` standing before
    // `<Key>x</Key>` gives its empty text first. An opening tag with attributes, such as `<Key
    // a="b">`, matches neither form.
    const std::size_t a = xml.find(open, pos);
    const std::size_t e = xml.find(empty, pos);
    if (e != std::string_view::npos && (a == std::string_view::npos || e < a)) {
      out.emplace_back();
      pos = e + empty.size();
      continue;
    }
    // With no empty form left, no further opening tag ends the scan.
    if (a == std::string_view::npos) break;
    const std::size_t start = a + open.size();
    const std::size_t end = xml.find(close, start);
    // An opening tag without its closing tag ends the scan, and that element is not returned.
    if (end == std::string_view::npos) break;
    // The text is a view into `xml`, so `xml` must outlive the result. The first closing tag ends
    // the element, so a same-named element nested inside it would cut the text short.
    out.push_back(xml.substr(start, end - start));
    pos = end + close.size();
  }
  return out;
}

// Gives nullopt when the tag never occurs, and an empty string for `<tag/>` or `<tag></tag>`.
std::optional<std::string> first(std::string_view xml, std::string_view tag) {
  auto all = elements(xml, tag);
  if (all.empty()) return std::nullopt;
  return xml_unescape(all.front());
}

}  // namespace

std::string xml_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    // With no later ';', the rest of the text from '&' on is copied unchanged.
    const std::size_t semi = text.find(';', i);
    if (semi == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    // The text between '&' and ';', such as "amp" or "#x41".
    const std::string_view name = text.substr(i + 1, semi - i - 1);
    std::uint32_t cp = 0;
    bool known = true;
    if (name == "amp") {
      out.push_back('&');
    } else if (name == "lt") {
      out.push_back('<');
    } else if (name == "gt") {
      out.push_back('>');
    } else if (name == "quot") {
      out.push_back('"');
    } else if (name == "apos") {
      out.push_back('\'');
    } else if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      auto [ptr, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      // Accepted only when every digit parses and the value is at most 0x10FFFF. "&#x41;" gives
      // 'A', while "&#x;" (no digits), "&#12a;" (trailing letter) and values too large for 32 bits
      // stay literal.
      known = ec == std::errc() && ptr == digits.data() + digits.size() && cp <= 0x10FFFF;
      if (known) append_utf8(out, cp);
    } else {
      known = false;
    }
    // Unknown entities such as "&nbsp;" are copied whole, '&' and ';' included.
    if (!known) {
      out.append(text.substr(i, semi - i + 1));
    }
    // Moves to the ';', and the loop's ++i then steps past it.
    i = semi;
  }
  return out;
}

Result<ListPage, std::string> parse_list_page(std::string_view xml) {
  // The tag name is searched without '>', so a root element with attributes such as xmlns also
  // matches, wherever it stands in the reply.
  if (xml.find("<ListBucketResult") == std::string_view::npos) {
    return Err{std::string("the listing reply is not a ListBucketResult")};
  }
  ListPage page;
  for (std::string_view contents : elements(xml, "Contents")) {
    ObjectMeta meta;
    auto key = first(contents, "Key");
    // One Contents element without a Key fails the whole page; it is not skipped.
    if (!key) return Err{std::string("a listed object has no Key")};
    meta.key = std::move(*key);
    meta.version = first(contents, "ETag").value_or("");
    const std::string size = first(contents, "Size").value_or("0");
    // A missing Size gives 0, and so does an unparsable one, since from_chars leaves the value
    // unchanged on failure. Digits followed by other text give the leading number.
    std::from_chars(size.data(), size.data() + size.size(), meta.size);
    page.listing.objects.push_back(std::move(meta));
  }
  for (std::string_view common : elements(xml, "CommonPrefixes")) {
    // CommonPrefixes elements without a Prefix are skipped.
    if (auto prefix = first(common, "Prefix")) page.listing.common_prefixes.push_back(*prefix);
  }
  // Only the exact text "true" marks a truncated page; when IsTruncated is missing, the page
  // counts as the last one.
  if (first(xml, "IsTruncated").value_or("false") == "true") {
    auto token = first(xml, "NextContinuationToken");
    // A truncated page must carry a non-empty token, or list() would have nothing to ask for the
    // next page with.
    if (!token || token->empty()) {
      return Err{std::string("a truncated listing reply has no NextContinuationToken")};
    }
    page.next_token = std::move(token);
  }
  return page;
}

// The whole body is searched, so the first <Code> anywhere wins. Empty or non-XML bodies give "".
std::string error_code(std::string_view xml) { return first(xml, "Code").value_or(""); }

}  // namespace vrel::base::objectstore::s3
