/*
 * Runs one blocking HTTP request per call on a fresh libcurl easy handle. http_request builds the
 * header list, sets options and callbacks through set_options, and lets curl_easy_perform drive
 * them. A per-call Transfer is shared by the callbacks: on_header gathers each response's status
 * line and fields, finish_header_block commits only the final one, and on_write then streams or
 * stores body bytes up to max_body_bytes. open_socket checks each peer with the address
 * classifiers at connect time, and describe_error turns the flags the callbacks leave behind into
 * one message. LineSplitter and redact_url_credentials are standalone text helpers for streamed
 * bodies and logs.
 */
#include "common/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "common/text.h"

namespace zirn {
namespace {

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// libcurl's global setup is meant to run once per process. call_once makes the first http_request
// on any thread perform it before curl_easy_init, and concurrent first callers wait until it is
// done.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_private_v4(std::uint32_t address) {  // host byte order
  auto in = [&](std::uint32_t net, int bits) {
    // The bits == 0 case is handled separately because shifting a 32-bit value by 32 is undefined.
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (address & mask) == (net & mask);
  };
  return in(0x00000000, 8)       // "this" network
         || in(0x0A000000, 8)    // 10/8
         || in(0x64400000, 10)   // carrier-grade NAT
         || in(0x7F000000, 8)    // loopback
         || in(0xA9FE0000, 16)   // link-local
         || in(0xAC100000, 12)   // 172.16/12
         || in(0xC0A80000, 16)   // 192.168/16
         || in(0xE0000000, 4)    // multicast
         || in(0xF0000000, 4);   // reserved and broadcast
}

// Checks the IPv6 special ranges directly, then unwraps the two forms that carry an IPv4 address
// in their last four bytes and classifies that address.
bool is_private_v6(const in6_addr& address) {
  const unsigned char* bytes = address.s6_addr;
  static const unsigned char kZero[16] = {};
  // Only the first 15 bytes are compared, so the last byte can tell :: (0) from ::1 (1).
  if (std::memcmp(bytes, kZero, 15) == 0 && (bytes[15] == 0 || bytes[15] == 1)) return true;  // :: and ::1
  if ((bytes[0] & 0xFE) == 0xFC) return true;                    // unique local fc00::/7
  if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) return true;  // link-local fe80::/10
  if (bytes[0] == 0xFF) return true;                             // multicast
  bool v4_mapped = std::memcmp(bytes, kZero, 10) == 0 && bytes[10] == 0xFF && bytes[11] == 0xFF;
  bool nat64 = bytes[0] == 0x00 && bytes[1] == 0x64 && bytes[2] == 0xFF && bytes[3] == 0x9B &&
               std::memcmp(bytes + 4, kZero, 8) == 0;
  if (v4_mapped || nat64) {
    // Assembled big-endian, so the value is in the host order that is_private_v4 expects.
    std::uint32_t v4 = (std::uint32_t{bytes[12]} << 24) | (std::uint32_t{bytes[13]} << 16) |
                       (std::uint32_t{bytes[14]} << 8) | bytes[15];
    return is_private_v4(v4);
  }
  return false;
}

// Per-request state that every callback reaches through its user pointer. It refers to the
// caller's request and to the response being filled, so it lives only inside http_request.
struct Transfer {
  Transfer(const HttpRequest& request_in, HttpResponse& response_in) : request(request_in), response(response_in) {}
  const HttpRequest& request;
  HttpResponse& response;
  // Bytes accepted so far across all on_write calls, compared with max_body_bytes.
  std::size_t body_bytes = 0;
  bool in_final_response = false;  // headers of the response we deliver are complete
  // Set by open_socket when it rejects a peer. describe_error and http_request read it after the
  // transfer.
  bool refused_address = false;
  std::string callback_error;
  // The status line and fields of the response whose headers are arriving now. They are reset on
  // each new status line, so after 1xx responses or redirects they describe the latest one.
  int current_status = 0;
  std::string current_reason;
  HttpHeaders current_headers;
};

// curl calls this for each socket it opens. Only connections to the peer (CURLSOCKTYPE_IPCXN) are
// checked, against the exact address curl is about to connect to. Returning CURL_SOCKET_BAD makes
// that connect attempt fail, and SOCK_CLOEXEC keeps the descriptor out of programs started with
// exec.
curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* transfer = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && transfer->request.block_private_addresses &&
      is_private_address(&address->addr)) {
    transfer->refused_address = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The text after the status code: "HTTP/1.1 404 Not Found" -> "Not Found".
std::string parse_reason(std::string_view line) {
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return "";
  // A status line with no second space, such as "HTTP/2 200", has no reason phrase, so an empty
  // string is returned.
  std::size_t second = line.find(' ', space + 1);
  if (second == std::string_view::npos) return "";
  return std::string(line.substr(second + 1));
}

// Reads the digits right after the first space: "HTTP/2 200" gives 200. A line with no space, or
// no digits after it, gives 0.
int parse_status(std::string_view line) {
  // "HTTP/1.1 200 OK" or "HTTP/2 200"
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  int status = 0;
  for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

// Predicts whether curl will follow this response: following is enabled, the status is 3xx, and a
// Location field is present in any letter case. This prediction decides which response is reported
// as final.
bool will_follow(const Transfer& transfer) {
  if (!transfer.request.follow_redirects) return false;
  int status = transfer.current_status;
  if (status < 300 || status >= 400) return false;
  for (const auto& [name, value] : transfer.current_headers) {
    if (ascii_lower(name) == "location") return true;
  }
  return false;
}

// Header lines arrive one at a time, for every response (1xx, redirects, final).
void finish_header_block(Transfer& transfer) {
  // 1xx blocks and redirects that will be followed are skipped, so on_headers runs once, for the
  // response whose body on_write delivers. Setting in_final_response opens on_write's gate.
  if (transfer.current_status < 200 || will_follow(transfer)) return;
  transfer.in_final_response = true;
  transfer.response.status = transfer.current_status;
  transfer.response.reason = transfer.current_reason;
  transfer.response.headers = transfer.current_headers;
  if (transfer.request.on_headers) transfer.request.on_headers(transfer.current_status, transfer.current_headers);
}

// Header callback: curl passes one raw line per call, including its line ending. A status line
// starts a new block, a blank line closes it, and other lines with a colon become fields. Lines
// without a colon are ignored.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Exceptions must not unwind into libcurl's C code. The message is stored instead, and returning
  // 0 rather than length makes curl abort the transfer.
  try {
    if (line.substr(0, 5) == "HTTP/") {
      transfer->current_status = parse_status(line);
      transfer->current_reason = parse_reason(line);
      transfer->current_headers.clear();
      // A new status line means the previous block was not the final response, so body bytes are
      // discarded until this block is committed.
      transfer->in_final_response = false;
    } else if (line.empty()) {
      finish_header_block(*transfer);
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      std::string value(strip_chars(line.substr(colon + 1), " \t"));
      transfer->current_headers.emplace_back(std::move(name), std::move(value));
    }
  } catch (const std::exception& error) {
    transfer->callback_error = std::string("header callback failed: ") + error.what();
    return 0;
  } catch (...) {
    transfer->callback_error = "header callback failed";
    return 0;
  }
  return length;
}

// Write callback. Body bytes that arrive before the final headers are discarded but acknowledged
// in full, so curl continues. For the final response, at most the remaining allowance goes to
// on_body or into the stored body. Example: with a limit of 1000, 900 already kept and a 300-byte
// piece, room is 100; those 100 bytes are delivered, truncated is set and 0 aborts.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  if (!transfer->in_final_response) return length;  // body of a redirect we follow
  std::size_t limit = transfer->request.max_body_bytes;
  std::size_t room = limit > transfer->body_bytes ? limit - transfer->body_bytes : 0;
  bool too_big = length > room;
  std::string_view piece(data, too_big ? room : length);
  transfer->body_bytes += piece.size();
  try {
    if (transfer->request.on_body) {
      // Empty pieces are never passed to the consumer. When on_body returns false, the transfer
      // stops as the consumer's choice, and http_request does not report that as an error.
      if (!piece.empty() && !transfer->request.on_body(piece)) {
        transfer->response.stopped_by_consumer = true;
        return 0;
      }
    } else {
      transfer->response.body.append(piece);
    }
  } catch (const std::exception& error) {
    transfer->callback_error = std::string("body callback failed: ") + error.what();
    return 0;
  } catch (...) {
    transfer->callback_error = "body callback failed";
    return 0;
  }
  // The partial piece is delivered first, so the caller receives exactly max_body_bytes. Returning
  // 0 afterwards aborts with a write error, which describe_error explains.
  if (too_big) {
    transfer->response.truncated = true;
    return 0;
  }
  return length;
}

// Turns the request's fields into curl's header list and notes, ignoring case, whether Expect or
// Content-Type were given.
HeaderList build_headers(const HttpRequest& request) {
  curl_slist* list = nullptr;
  bool has_content_type = false, has_expect = false;
  for (const auto& [name, value] : request.headers) {
    std::string lower = ascii_lower(name);
    has_content_type = has_content_type || lower == "content-type";
    has_expect = has_expect || lower == "expect";
    // "Name;" is curl's spelling of a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // An "Expect:" with no value tells curl to send no Expect header, so a large body goes out
  // without waiting for 100-continue. An empty Content-Type likewise suppresses the form type curl
  // would add to posted data.
  if (!has_expect) list = curl_slist_append(list, "Expect:");
  if (!has_content_type && !request.body.empty()) list = curl_slist_append(list, "Content-Type:");
  // The list is owned here and must stay alive until curl_easy_perform returns, because
  // CURLOPT_HTTPHEADER keeps only the pointer.
  return HeaderList(list, curl_slist_free_all);
}

// Maps the method onto curl options. HEAD uses NOBODY. Any body, or a POST even without one, is
// posted with an explicit size so embedded zero bytes are kept. Other methods override the verb,
// and a GET with a body forces the verb back to GET, because posted fields would otherwise be sent
// as POST.
void set_method(CURL* curl, const HttpRequest& request) {
  const std::string& method = request.method;
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    return;
  }
  if (!request.body.empty() || method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // curl reads POSTFIELDS from request.body without copying it, which works because the request
    // is borrowed for the whole perform call.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  }
  if (method != "GET" && method != "POST") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET" && !request.body.empty()) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");
  }
}

// Applies every per-request option to the handle. The error buffer, header list and transfer are
// borrowed and must outlive curl_easy_perform.
void set_options(CURL* curl, const HttpRequest& request, Transfer& transfer, curl_slist* headers, char* error_buffer) {
  const char* protocols = request.https_only ? "https" : "http,https";
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  // The same protocol list also applies to redirects, so https_only still holds after a Location
  // that points to plain http.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // NOSIGNAL stops curl from using signals for timeouts, which matters when several threads make
  // requests.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Loopback peers (a local Ollama, test servers) never go through a proxy from the environment.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  // Seconds become milliseconds by truncation, so 0.3 becomes 300. A value of 0 means no limit for
  // curl.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_seconds * 1000));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout_seconds * 1000));
  // The low-speed pair is set only when a window is given. curl then aborts when the rate stays
  // below low_speed_bytes per second for that many seconds.
  if (request.low_speed_seconds > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, request.low_speed_seconds);
  }
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, request.max_redirects);
  if (!request.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &transfer);
  set_method(curl, request);
}

// Picks one message by priority: a callback's exception, a refused peer, the body limit, then
// curl's detailed buffer or its generic code text. Credentials are removed from any URL in curl's
// text before it can reach logs.
std::string describe_error(CURLcode code, const char* error_buffer, const Transfer& transfer) {
  if (!transfer.callback_error.empty()) return transfer.callback_error;
  if (transfer.refused_address) return "refused: the address is loopback, private or link-local";
  if (transfer.response.truncated) {
    return "response body larger than " + std::to_string(transfer.request.max_body_bytes) + " bytes";
  }
  std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
  return redact_url_credentials(text);
}

}  // namespace

// Linear scan over lowercased names. The first match wins, so a repeated field returns only its
// first value.
std::string HttpResponse::header(std::string_view name) const {
  std::string wanted = ascii_lower(name);
  for (const auto& [key, value] : headers) {
    if (ascii_lower(key) == wanted) return value;
  }
  return {};
}

bool is_private_address(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return is_private_v4(ntohl(v4->sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6) {
    return is_private_v6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  }
  // Families other than IPv4 and IPv6 return true, so blocking refuses them instead of letting
  // them through.
  return true;  // unix sockets and anything else
}

// Parses the URL with curl's own parser, so the host is read the way a connection would read it,
// then resolves that host now. If any resolved address is private, the whole host is refused.
// Parse or resolution failures return false.
bool url_host_is_private(const std::string& url) {
  using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
  UrlHandle parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return false;
  const unsigned flags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;
  if (curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), flags) != CURLUE_OK) return false;
  char* raw_host = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &raw_host, 0) != CURLUE_OK || raw_host == nullptr) return false;
  std::string host(raw_host);
  curl_free(raw_host);
  // IPv6 literals come back bracketed, as in "[::1]", and getaddrinfo needs the bare "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // freeaddrinfo is reached only on success, when found holds a list.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  bool refused = false;
  for (const addrinfo* entry = found; entry != nullptr && !refused; entry = entry->ai_next) {
    refused = is_private_address(entry->ai_addr);
  }
  ::freeaddrinfo(found);
  return refused;
}

// The handle, header list, error buffer and Transfer all live in this stack frame for the whole
// perform call, which the callbacks rely on.
HttpResponse http_request(const HttpRequest& request) {
  global_init();
  HttpResponse response;
  CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    response.error = "cannot create HTTP handle";
    return response;
  }
  Transfer transfer(request, response);
  HeaderList headers = build_headers(request);
  char error_buffer[CURL_ERROR_SIZE] = {};
  set_options(curl.get(), request, transfer, headers.get(), error_buffer);
  CURLcode code = curl_easy_perform(curl.get());

  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // This applies when no header block was committed, for example when curl stops at max_redirects
  // on a 3xx that will_follow expected to be followed. The status then comes from curl's last
  // response code, and the reason and fields from the latest captured block.
  if (response.status == 0 && status > 0) {
    response.status = static_cast<int>(status);
    response.reason = transfer.current_reason;
    response.headers = transfer.current_headers;
  }
  char* effective = nullptr;
  curl_easy_getinfo(curl.get(), CURLINFO_EFFECTIVE_URL, &effective);
  if (effective != nullptr) response.effective_url = effective;
  // A consumer stop ends curl with an error code, but it is reported only through
  // stopped_by_consumer. address_refused is set only when the refusal, not a callback exception,
  // is the message given.
  if (code != CURLE_OK && !response.stopped_by_consumer) {
    response.error = describe_error(code, error_buffer, transfer);
    response.address_refused = transfer.refused_address && transfer.callback_error.empty();
  }
  return response;
}

// Walks the newlines in the piece. A line that lies wholly inside the piece is passed as a view
// without copying; one begun in an earlier piece is completed in pending_. Text after the last
// newline is saved for the next call. Example with a limit of 8: feed("ab") saves "ab", then
// feed("c\r\nd\n\nef") yields "abc", "d" and "" and saves "ef".
bool LineSplitter::feed(std::string_view piece, const std::function<bool(std::string_view line)>& on_line) {
  while (!piece.empty()) {
    std::size_t newline = piece.find('\n');
    if (newline == std::string_view::npos) {
      // The limit is checked before buffering, so pending_ never grows past max_line_bytes_.
      if (pending_.size() + piece.size() > max_line_bytes_) return false;
      pending_.append(piece);
      return true;
    }
    std::string_view line;
    if (pending_.empty()) {
      line = piece.substr(0, newline);
    } else {
      pending_.append(piece.substr(0, newline));
      line = pending_;
    }
    // The length is checked before the "\r" is removed, so a trailing "\r" counts toward the
    // limit.
    if (line.size() > max_line_bytes_) return false;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool keep_going = on_line(line);
    // pending_ is cleared only after on_line returns, because line may be a view into it.
    pending_.clear();
    piece.remove_prefix(newline + 1);
    if (!keep_going) return false;
  }
  return true;
}

// Delivers whatever remains after the last newline and leaves pending_ empty. An empty remainder
// produces no call and returns true.
bool LineSplitter::finish(const std::function<bool(std::string_view line)>& on_line) {
  if (pending_.empty()) return true;
  std::string line = std::move(pending_);
  pending_.clear();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return on_line(line);
}

std::string redact_url_credentials(std::string_view url) {
  std::string out;
  std::size_t pos = 0;
  while (pos < url.size()) {
    std::size_t scheme = url.find("://", pos);
    if (scheme == std::string_view::npos) break;
    std::size_t authority = scheme + 3;
    std::size_t authority_end = url.find_first_of("/?# \t\r\n", authority);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    // rfind takes the last "@", so a password that itself contains "@" is removed whole.
    std::size_t at = url.substr(authority, authority_end - authority).rfind('@');
    out.append(url.substr(pos, authority - pos));
    if (at != std::string_view::npos) {
      pos = authority + at + 1;
    } else {
      pos = authority;
    }
    out.append(url.substr(pos, authority_end - pos));
    pos = authority_end;
  }
  out.append(url.substr(pos));
  return out;
}

}  // namespace zirn
