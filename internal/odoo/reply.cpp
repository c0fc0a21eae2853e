// Reading a JSON-RPC reply as it streams in: a filter in front of the JSON
// lexer that cuts over-long string literals, and an event handler that
// builds the tree while it takes the jobs' documents out of it.
#include "internal/odoo/reply.h"

#include <array>
#include <istream>
#include <map>
#include <streambuf>

#include "internal/base/json.h"

namespace tarnwick::odoo {

namespace {

using json = nlohmann::json;

// Passes the body through to the lexer, with two exceptions for string
// literals (counted from 0 in the order they start; keys are literals too):
//  - a literal of plain printable ASCII (no escape) of kSideMin characters
//    or more, such as a base64 document, goes to `side` by its number and
//    the lexer sees an empty string, so that the bulk of a reply is copied
//    once instead of going character by character through the lexer;
//  - once a literal has cap characters no more of it is forwarded than its
//    closing quote, and its length is noted in `cut`. A literal that the
//    lexer does see is cut only where the part forwarded is still valid
//    JSON text: between escape sequences and between UTF-8 sequences.
class cuttingBuf : public std::streambuf {
 public:
  static constexpr size_t kSideMin = 1024;

  cuttingBuf(base::io::Reader& r, int64_t cap) : r_(r), cap_(cap) {}

  std::map<size_t, int64_t> cut;       // literal number -> its length
  std::map<size_t, std::string> side;  // literal number -> its text
  base::Error readErr;

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    out_.clear();
    while (out_.empty()) {
      if (eof_) return traits_type::eof();
      auto n = r_.Read(in_);
      if (!n) {
        if (!base::Is(n.error(), base::ErrEOF)) readErr = n.error();
        eof_ = true;
        return traits_type::eof();
      }
      filter(std::string_view(in_.data(), *n));
    }
    setg(out_.data(), out_.data(), out_.data() + out_.size());
    return traits_type::to_int_type(out_[0]);
  }

 private:
  enum class st { kOutside, kString, kEscape, kUnicode };

  static bool plain(char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

  // The characters of the literal so far go to the lexer after all.
  void stopCapture() {
    capturing_ = false;
    out_.append(held_);
    held_.clear();
  }

  void filter(std::string_view in) {
    size_t i = 0;
    while (i < in.size()) {
      if (state_ == st::kString) {
        // A run of plain characters in one step, up to the cap.
        size_t end = i;
        while (end < in.size() && plain(in[end])) end++;
        if (!dropping_)
          end = std::min(end, i + static_cast<size_t>(std::max<int64_t>(cap_ - len_, 0)));
        if (end > i) {
          std::string_view run = in.substr(i, end - i);
          if (capturing_)
            held_.append(run);
          else if (!dropping_)
            out_.append(run);
          len_ += static_cast<int64_t>(run.size());
          i = end;
          continue;
        }
      }
      const char c = in[i++];
      const auto u = static_cast<unsigned char>(c);
      switch (state_) {
        case st::kOutside:
          if (c == '"') {
            state_ = st::kString;
            len_ = 0;
            dropping_ = false;
            capturing_ = true;
            held_.clear();
          }
          out_.push_back(c);
          continue;
        case st::kString:
          if (c == '"') {
            state_ = st::kOutside;
            if (dropping_) {
              cut[literal_] = len_;
            } else if (capturing_ && held_.size() >= kSideMin) {
              side[literal_] = std::move(held_);
              held_ = std::string();
              capturing_ = false;
            } else if (capturing_) {
              stopCapture();
            }
            literal_++;
            out_.push_back(c);
            continue;
          }
          if (!dropping_ && len_ >= cap_ && (capturing_ || (u & 0xC0) != 0x80)) {
            // Nothing held is needed any more: the literal is only measured.
            dropping_ = true;
            capturing_ = false;
            held_.clear();
          }
          if (capturing_) stopCapture();
          len_++;
          if (c == '\\') state_ = st::kEscape;
          break;
        case st::kEscape:
          if (c == 'u') {
            state_ = st::kUnicode;
            hex_ = 4;
          } else {
            state_ = st::kString;
          }
          break;
        case st::kUnicode:
          if (--hex_ == 0) state_ = st::kString;
          break;
      }
      if (!dropping_) out_.push_back(c);
    }
  }

  base::io::Reader& r_;
  const int64_t cap_;
  std::array<char, 64 * 1024> in_{};
  std::string out_;
  bool eof_ = false;
  st state_ = st::kOutside;
  int64_t len_ = 0;
  bool dropping_ = false;
  bool capturing_ = false;
  std::string held_;  // the literal so far while capturing
  int hex_ = 0;
  size_t literal_ = 0;
};

// Builds the tree like the library's own handler, charging what it keeps
// (the tree's real memory, the documents' text) against the budget and
// refusing a reply nested too deeply, and moves result.jobs[i].content out
// into contents.
class treeBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  treeBuilder(cuttingBuf& buf, int64_t budget, int64_t cap) : buf_(buf), cost_(budget), cap_(cap) {}

  base::JSONTree tree;
  std::vector<jobText> contents;

  bool null() { return cost_.Scalar() && value(json()); }
  bool boolean(bool v) { return cost_.Scalar() && value(json(v)); }
  bool number_integer(number_integer_t v) { return cost_.Scalar() && value(json(v)); }
  bool number_unsigned(number_unsigned_t v) { return cost_.Scalar() && value(json(v)); }
  bool number_float(number_float_t v, const string_t&) { return cost_.Scalar() && value(json(v)); }
  bool binary(binary_t&) { return false; }

  bool string(string_t& v) {
    const size_t n = literal_++;
    if (auto sd = buf_.side.find(n); sd != buf_.side.end()) {
      v = std::move(sd->second);
      buf_.side.erase(sd);
    }
    auto c = buf_.cut.find(n);
    if (atContent()) {
      const size_t job = tree.Open()[2]->size() - 1;
      if (contents.size() <= job) contents.resize(job + 1);
      jobText& t = contents[job];
      t = jobText{};
      t.isString = true;
      if (c != buf_.cut.end()) {
        t.size = c->second;
      } else if (static_cast<int64_t>(v.size()) >= cap_) {
        t.size = static_cast<int64_t>(v.size());  // exactly the cap: not cut, but as long
      } else if (t.size = static_cast<int64_t>(v.size()); cost_.Fits(t.size)) {
        (void)cost_.Charge(t.size);
        t.kept = true;
        t.text = std::move(v);
      } else {
        t.deferred = true;
      }
      return cost_.Scalar() && value(json());
    }
    if (c != buf_.cut.end()) return false;
    return cost_.String(v.size()) && value(json(std::move(v)));
  }

  bool start_object(std::size_t) { return cost_.Open(true) && open(json::object()); }
  bool start_array(std::size_t) { return cost_.Open(false) && open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    const size_t n = literal_++;
    if (auto sd = buf_.side.find(n); sd != buf_.side.end()) {
      k = std::move(sd->second);
      buf_.side.erase(sd);
    }
    if (buf_.cut.contains(n) || !cost_.Key(k.size())) return false;
    // A repeated "result" or "jobs" replaces the earlier one, documents too.
    const auto& open = tree.Open();
    if ((open.size() == 1 && k == "result") ||
        (open.size() == 2 && keys_[0] == "result" && k == "jobs"))
      contents.clear();
    keys_.back() = k;
    tree.Key(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  bool value(json v) {
    tree.Place(std::move(v));
    return true;
  }

  bool open(json v) {
    tree.Open(std::move(v));
    keys_.emplace_back();
    return true;
  }

  bool close() {
    cost_.Close();
    tree.Close();
    keys_.pop_back();
    return true;
  }

  // Whether the string being read is result.jobs[i].content.
  bool atContent() const {
    const auto& open = tree.Open();
    return open.size() == 4 && open[0]->is_object() && keys_[0] == "result" &&
           open[1]->is_object() && keys_[1] == "jobs" && open[2]->is_array() &&
           open[3]->is_object() && keys_[3] == "content";
  }

  cuttingBuf& buf_;
  base::JSONCost cost_;
  const int64_t cap_;
  size_t literal_ = 0;
  std::vector<std::string> keys_;  // the last key read in each open object
};

}  // namespace

base::Result<Client::reply> decodeReply(base::io::Reader& r, int64_t budget, int64_t cap) {
  cuttingBuf buf(r, cap);
  std::istream in(&buf);
  treeBuilder builder(buf, budget, cap);
  bool ok = false;
  try {
    ok = json::sax_parse(in, &builder, json::input_format_t::json, false);
  } catch (const std::exception& e) {
    return base::Fail(base::NewError(std::string("odoo: decode reply: ") + e.what()));
  }
  if (buf.readErr)
    return base::Fail(base::WrapErrors(errReadBody.Text(), {errReadBody, buf.readErr}));
  if (!ok) return base::Fail(base::NewError("odoo: decode reply"));

  Client::reply out;
  if (builder.tree.root.is_null()) return out;
  if (!builder.tree.root.is_object())
    return base::Fail(base::NewError("odoo: reply is not an object"));
  if (auto it = builder.tree.root.find("result"); it != builder.tree.root.end()) {
    out.result = std::move(*it);
    out.contents = std::move(builder.contents);
  }
  if (auto it = builder.tree.root.find("error"); it != builder.tree.root.end())
    out.error = std::move(*it);
  return out;
}

}  // namespace tarnwick::odoo
