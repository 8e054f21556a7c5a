// Runs one object-store operation through the native client, for the Python
// tests that drive it against local store servers and stand-ins.
//
// Usage: kestrum_store_check [-o key=value]... LOCATION OPERATION ARGS...
// Operations: put B K (content on stdin), parts B K PART_SIZE (stdin),
// get B K, range B K OFFSET LENGTH, head B K, list B PREFIX DELIM|- MAX,
// delete B K..., mkbucket B, rmbucket B, creds.
// Output: bytes for get/range, one JSON-ish line otherwise; a failure
// prints "error <kind>: <message>" on stderr and exits with 1.
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/objstore/client.h"
#include "kestrum/objstore/handles.h"
#include "kestrum/objstore/objects.h"
#include "kestrum/s3/option_table.h"
#include "kestrum/s3/option_values.h"
#include "kestrum/uri/uri.h"

namespace {

using namespace kestrum;

int fail(const Error& error) {
  std::cerr << "error " << error_kind_name(error.kind()) << ": " << error.message() << "\n";
  return 1;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string read_stdin() { return std::string(std::istreambuf_iterator<char>(std::cin), {}); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  objstore::ClientConfig config;
  size_t i = 0;
  while (i + 1 < args.size() && args[i] == "-o") {
    std::string pair = args[i + 1];
    size_t eq = pair.find('=');
    std::string key = pair.substr(0, eq), value = pair.substr(eq + 1);
    auto applied = s3::apply_storage_option(std::move(config.options), s3::normalize_option_key(key), key, value,
                                            config.properties);
    if (!applied) return fail(applied.error());
    config.options = std::move(*applied);
    i += 2;
  }
  if (args.size() < i + 2) return 2;
  auto location = uri::Url::from_str(args[i]);
  if (!location) return fail(location.error());
  std::string op = args[i + 1];
  std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 2, args.end());
  if (op.starts_with("h-") || op.starts_with("p-")) {
    // Handle operations on the location itself ("p-": through an unresolved
    // path handle).
    bool path = op.starts_with("p-");
    op = "h-" + op.substr(2);
    auto handle = path ? objstore::open_object_store_path(*location, std::move(config))
                       : objstore::open_object_store_handle(*location, std::move(config));
    if (!handle) return fail(handle.error());
    iobase::IOBase& h = *handle;
    if (op == "h-read") {
      auto bytes = h.read_bytes();
      if (!bytes) return fail(bytes.error());
      std::cout << *bytes;
    } else if (op == "h-append") {
      auto end = h.append_bytes(read_stdin());
      if (!end) return fail(end.error());
      std::cout << "{\"end\": " << *end << "}\n";
    } else if (op == "h-write-close") {
      if (auto opened = h.open(); !opened) return fail(opened.error());
      if (auto written = h.write_bytes(read_stdin()); !written) return fail(written.error());
      if (auto closed = h.close(); !closed) return fail(closed.error());
      std::cout << "{}\n";
    } else if (op == "h-ls") {
      auto items = h.ls(!rest.empty() && rest[0] == "recursive", false);
      std::string names;
      while (auto item = items->next()) {
        if (!*item) return fail(item->error());
        names += (names.empty() ? "" : ", ") + quoted((**item).url()->to_string());
      }
      std::cout << "[" << names << "]\n";
    } else if (op == "h-kind") {
      std::cout << "\"" << iobase::storage_kind_name(h.kind()).view() << "\"\n";
    } else if (op == "h-rm") {
      if (auto removed = h.remove(!rest.empty() && rest[0] == "recursive"); !removed) return fail(removed.error());
      std::cout << "{}\n";
    } else {
      return 2;
    }
    return 0;
  }
  auto built = objstore::build_s3_client(*location, std::move(config));
  if (!built) return fail(built.error());
  objstore::S3Client& client = **built;
  auto arg = [&](size_t n) -> const std::string& {
    static const std::string empty;
    return n < rest.size() ? rest[n] : empty;
  };

  if (op == "put" || op == "parts") {
    std::string content = read_stdin();
    auto etag = op == "put" ? objstore::write_object(client, arg(0), arg(1), content)
                            : objstore::upload_in_parts(client, arg(0), arg(1), content, std::stoull(arg(2)));
    if (!etag) return fail(etag.error());
    std::cout << "{\"etag\": " << (*etag ? quoted(**etag) : "null") << "}\n";
  } else if (op == "get") {
    auto bytes = objstore::read_object_bytes(client, arg(0), arg(1));
    if (!bytes) return fail(bytes.error());
    std::cout << *bytes;
  } else if (op == "range") {
    std::string buffer(std::stoull(arg(3)), '\0');
    auto got = objstore::read_range_into(client, arg(0), arg(1), std::stoull(arg(2)), buffer);
    if (!got) return fail(got.error());
    std::cout << buffer.substr(0, *got);
  } else if (op == "head") {
    auto head = objstore::head_object(client, arg(0), arg(1));
    if (!head) return fail(head.error());
    if (!*head) std::cout << "null\n";
    else std::cout << "{\"size\": " << (*head)->size << ", \"etag\": " << quoted((*head)->etag.value_or("")) << "}\n";
  } else if (op == "list") {
    std::optional<std::string> delimiter;
    if (arg(2) != "-") delimiter = arg(2);
    std::optional<std::string> token;
    std::string objects, prefixes;
    int pages = 0;
    do {
      auto page = objstore::list_objects(client, arg(0), arg(1), delimiter, token, std::stoul(arg(3)));
      if (!page) return fail(page.error());
      ++pages;
      for (const auto& o : page->objects)
        objects += (objects.empty() ? "" : ", ") + ("[" + quoted(o.key) + ", " + std::to_string(o.size) + "]");
      for (const auto& p : page->prefixes) prefixes += (prefixes.empty() ? "" : ", ") + quoted(p);
      token = page->continuation;
    } while (token);
    std::cout << "{\"pages\": " << pages << ", \"objects\": [" << objects << "], \"prefixes\": [" << prefixes << "]}\n";
  } else if (op == "delete") {
    std::vector<std::string> keys(rest.begin() + 1, rest.end());
    if (auto done = objstore::delete_objects(client, arg(0), keys); !done) return fail(done.error());
    std::cout << "{}\n";
  } else if (op == "mkbucket" || op == "rmbucket") {
    auto done = op == "mkbucket" ? objstore::create_bucket(client, arg(0)) : objstore::delete_bucket(client, arg(0));
    if (!done) return fail(done.error());
    std::cout << "{}\n";
  } else if (op == "creds") {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    env::Instant instant{std::chrono::duration_cast<std::chrono::seconds>(now).count(), 0};
    auto creds = client.session->lease().current_credential(instant);
    if (!creds) return fail(creds.error());
    if (!*creds) std::cout << "null\n";
    else
      std::cout << "{\"access_key\": " << quoted((*creds)->access_key_id) << ", \"secret_key\": "
                << quoted((*creds)->secret_access_key) << ", \"token\": "
                << ((*creds)->session_token ? quoted(*(*creds)->session_token) : "null") << "}\n";
  } else {
    return 2;
  }
  return 0;
}
