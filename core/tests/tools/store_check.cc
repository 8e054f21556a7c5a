// Runs one object-store operation through the native client, for the Python
// tests that drive it against local store servers and stand-ins.
//
// Usage: kestrum_store_check [-o key=value]... LOCATION OPERATION ARGS...
// (-o sso_login=stderr shows an IAM Identity Center device sign-in on stderr)
// Operations: put B K (content on stdin), parts B K PART_SIZE (stdin),
// get B K, range B K OFFSET LENGTH, head B K, list B PREFIX DELIM|- MAX,
// delete B K..., mkbucket B, rmbucket B, creds; script (handle steps on
// stdin, see run_script).
// Output: bytes for get/range, one JSON-ish line otherwise; a failure
// prints "error <kind>: <message>" on stderr and exits with 1.
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <memory>
#include <sstream>

#include "kestrum/auth/device_prompt.h"
#include "kestrum/digest/digest.h"
#include "kestrum/error/error.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/media_type/media_type.h"
#include "kestrum/objstore/client.h"
#include "kestrum/objstore/handles.h"
#include "kestrum/objstore/objects.h"
#include "kestrum/s3/option_table.h"
#include "kestrum/s3/option_values.h"
#include "kestrum/uri/uri.h"

namespace {

using namespace kestrum;

// The unresolved path handle of a location, on the client and names the
// location's own handle has.
Result<iobase::IOBaseVariant> open_object_store_path(const uri::Url& location, objstore::ClientConfig config) {
  // The location is first opened as an ordinary handle, because that resolves the client, bucket
  // and key; the path handle is then built from those parts.
  KS_ASSIGN_OR_RETURN(iobase::IOBaseVariant handle, objstore::open_object_store_handle(location, std::move(config)));
  const iobase::IOBase& held = handle.held();
  // A file handle becomes a path on the same client, bucket and key.
  if (const auto* file = dynamic_cast<const objstore::S3File*>(&held))
    return iobase::IOBaseVariant(iobase::HandleKind::S3Path,
                                 std::make_unique<objstore::S3Path>(file->client(), file->bucket(), file->key()));
  // A folder handle has a prefix in place of a key, and the path takes that prefix as its key.
  if (const auto* folder = dynamic_cast<const objstore::S3Folder*>(&held))
    return iobase::IOBaseVariant(iobase::HandleKind::S3Path,
                                 std::make_unique<objstore::S3Path>(folder->client(), folder->bucket(), folder->prefix()));
  // Any other kind of handle is returned as it was opened.
  return handle;
}

// Returns the exit status as well as printing, so main can write "return fail(...)" in one step.
int fail(const Error& error) {
  std::cerr << "error " << error_kind_name(error.kind()) << ": " << error.message() << "\n";
  return 1;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
      out.push_back(kHex[c & 15]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Reads to the end of the input, so it blocks until the caller closes it, and a second call would
// find nothing.
std::string read_stdin() { return std::string(std::istreambuf_iterator<char>(std::cin), {}); }

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that the shift yields an index from 0 to 15: 0xaf gives 10
  // and 15, hence "af".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  // Takes two digits at a time, so "6869" becomes "hi" and empty text gives an empty string. An
  // unpaired last digit is ignored, and a pair that does not start with a hex digit makes
  // std::stoi throw.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string error_line(const Error& error) {
  std::string kind(error_kind_name(error.kind()));
  // Input/output errors carry a finer kind, which is appended after a slash so that tests can tell
  // them apart without parsing the message.
  if (const auto* io = error_as<errors::Io>(error)) kind += "/" + std::string(io_kind_name(io->error.kind()));
  return "error " + kind + " " + quoted(error.message());
}

std::string handle_line(const iobase::IOBaseVariant& handle) {
  // A handle whose URL cannot be formed still gets a line: its kind, a space and nothing after it.
  auto url = handle.url();
  return quoted(std::string(iobase::handle_kind_name(handle.handle_kind()).view()) + " " +
                (url ? url->to_string() : std::string()));
}

std::string listing_line(iobase::HandleIterPtr items) {
  std::string out = "[";
  bool first = true;
  // The iterator yields an empty value at the end, while a failed item is a value holding an
  // error. Such an item is listed as a quoted error line in its place, and the listing goes on.
  while (auto item = items->next()) {
    out += first ? "" : ", ";
    first = false;
    out += *item ? handle_line(**item) : quoted(error_line(item->error()));
  }
  return out + "]";
}

// Runs handle steps read from stdin, one a line, fields split by tabs:
//   open path|handle LOCATION            -> the new handle's number
//   N read | range OFF LEN | size | kind | media | set_media TEXT
//   N ls REC PRIV | sizes REC (of the listed files) | glob PATTERN PRIV | where KEY=VALUE,... (recursive leaves)
//   N write HEX | pwrite OFF HEX | append HEX | truncate LEN | reserve CAP
//   N open | close | flush | remove REC | clear | drop (the handle's end)
//   N digest ALG | range_digest OFF LEN ALG | stream POS BATCH
//   N copy M | compress M CODING LEVEL | decompress M | decompress_into M CODING
//   N join NAME | parent (each a new handle) | tabular | atomic
// Each step prints one line: "ok JSON" or "error KIND MESSAGE".
int run_script(const objstore::ClientConfig& config) {
  // A handle's number is its index here. Each one sits behind its own pointer, so references to
  // handles stay valid when the vector grows, and a dropped handle leaves an empty slot so that
  // the later numbers do not shift.
  std::vector<std::unique_ptr<iobase::IOBaseVariant>> handles;
  // Stores the handle and answers with its number, taken after the push: the first handle is 0.
  auto keep = [&](iobase::IOBaseVariant handle) {
    handles.push_back(std::make_unique<iobase::IOBaseVariant>(std::move(handle)));
    return "{\"handle\": " + std::to_string(handles.size() - 1) + ", \"is\": " + handle_line(*handles.back()) + "}";
  };
  // Finds a coding by comparing names over all the enum values. An unknown name gives Identity and
  // no error, so a misspelt coding shows up only in the resulting bytes.
  auto coding = [](std::string_view name) {
    for (int c = 0; c < iobase::kContentCodingCount; ++c)
      if (iobase::content_coding_name(static_cast<iobase::ContentCoding>(c)).view() == name)
        return static_cast<iobase::ContentCoding>(c);
    return iobase::ContentCoding::Identity;
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    // Empty fields in the middle are kept, but one after a final tab is lost: "0", tab, "write",
    // tab gives two fields and not three. The steps that take HEX therefore check the field count.
    for (std::string part; std::getline(fields, part, '\t');) f.push_back(part);
    // Blank lines and lines with a single field are skipped without an answer, so a driver must
    // not wait for one.
    if (f.size() < 2) continue;
    // The lambda is called on the spot, so each return inside it ends only this step; the outcome
    // is printed below and the script carries on after an error.
    auto out = [&]() -> Result<std::string> {
      if (f[0] == "open") {
        auto location = uri::Url::from_str(f[2]);
        if (!location) return std::move(location).error();
        auto handle = f[1] == "path" ? open_object_store_path(*location, config)
                                     : objstore::open_object_store_handle(*location, config);
        if (!handle) return std::move(handle).error();
        return keep(std::move(*handle));
      }
      // Every step other than open starts with a handle number, and at() throws if that number was
      // never given out.
      iobase::IOBaseVariant& h = *handles.at(std::stoul(f[0]));
      const std::string& op = f[1];
      // Reads field i as a decimal number. A missing field or one that does not start with a
      // number throws, which is not turned into an error line.
      auto num = [&](std::size_t i) { return std::stoull(f.at(i)); };
      // This and the next three helpers turn a call's result into the step's JSON: null for a bare
      // status, a number for a count, quoted text for bytes and digests. Errors pass through
      // unchanged.
      auto done = [](Status s) -> Result<std::string> {
        if (!s) return std::move(s).error();
        return std::string("null");
      };
      auto count = [](Result<uint64_t> n) -> Result<std::string> {
        if (!n) return std::move(n).error();
        return std::to_string(*n);
      };
      auto bytes = [](Result<std::string> b) -> Result<std::string> {
        if (!b) return std::move(b).error();
        // Content goes out as hex because it can hold line breaks or bytes that are not text, and
        // each answer has to stay on one line.
        return quoted(hex(*b));
      };
      auto digest = [](Result<digest::Digest> d) -> Result<std::string> {
        if (!d) return std::move(d).error();
        return quoted(digest::digest_text(*d));
      };
      // Looks up the second handle of the steps that have a target, by the number in field i.
      auto other = [&](std::size_t i) -> iobase::IOBaseVariant& { return *handles.at(std::stoul(f.at(i))); };
      if (op == "read") return bytes(h.read_bytes());
      if (op == "range") return bytes(h.read_range(num(2), num(3)));
      if (op == "size") return std::to_string(h.size());
      if (op == "kind") return quoted(iobase::storage_kind_name(h.kind()).view());
      if (op == "media") return quoted(h.media_type().to_string());
      if (op == "set_media") {
        auto media = media_type::parse_media_type(f.at(2));
        if (!media) return std::move(media).error();
        h.set_media_type(std::move(*media));
        return std::string("null");
      }
      if (op == "ls") return listing_line(h.ls(f.at(2) == "1", f.at(3) == "1"));
      if (op == "sizes") {
        std::string sizes = "[";
        auto items = h.ls(f.at(2) == "1", false);
        while (auto item = items->next()) {
          // Unlike listing_line, the first failed item fails the whole step, since a list of sizes
          // has no place for an error. Items that are not files are passed over.
          if (!*item) return std::move(*item).error();
          if ((*item)->kind() == iobase::StorageKind::File)
            sizes += (sizes.size() > 1 ? ", " : "") + std::to_string((*item)->size());
        }
        return sizes + "]";
      }
      if (op == "glob") {
        // PRIV may be left out here and then counts as 0, whereas ls requires it.
        auto matched = h.glob(f.at(2), f.size() > 3 && f[3] == "1");
        if (!matched) return std::move(matched).error();
        return listing_line(std::move(*matched));
      }
      if (op == "where") {
        iobase::Partitions filters;
        std::stringstream pairs(f.size() > 2 ? f[2] : std::string());
        // Splits "year=2024,month=1" into the pairs year/2024 and month/1, cutting each at its
        // first equals sign.
        for (std::string pair; std::getline(pairs, pair, ',');) {
          const std::size_t eq = pair.find('=');
          filters.emplace_back(Text::from_lossy(pair.substr(0, eq)), Text::from_lossy(pair.substr(eq + 1)));
        }
        auto matched = h.children_where(filters, false);
        if (!matched) return std::move(matched).error();
        return listing_line(std::move(*matched));
      }
      // With no third field the content is empty, which is how an empty write arrives after the
      // splitting above.
      if (op == "write") return done(h.write_bytes(unhex(f.size() > 2 ? f[2] : "")));
      if (op == "pwrite") return count(h.pwrite(num(2), unhex(f.size() > 3 ? f[3] : "")));
      if (op == "append") return count(h.append_bytes(unhex(f.size() > 2 ? f[2] : "")));
      if (op == "truncate") return done(h.truncate(num(2)));
      if (op == "reserve") return done(h.reserve(num(2)));
      if (op == "open") return done(h.open());
      if (op == "close") return done(h.close());
      if (op == "flush") return done(h.flush());
      if (op == "remove") return done(h.remove(f.at(2) == "1"));
      if (op == "clear") return done(h.clear());
      if (op == "drop") {
        // This destroys the handle that h refers to, so the step returns straight away without
        // touching h again. The slot itself stays.
        handles.at(std::stoul(f[0])).reset();
        return std::string("null");
      }
      if (op == "digest" || op == "range_digest") {
        // The algorithm is the last field in both forms, field 2 for digest and field 4 for
        // range_digest, so one lookup serves both.
        auto algorithm = digest::parse_digest_algorithm(f.back());
        if (!algorithm) return std::move(algorithm).error();
        return digest(op == "digest" ? h.read_digest(*algorithm) : h.read_range_digest(num(2), num(3), *algorithm));
      }
      if (op == "stream") {
        auto stream = h.pstream_bytes(num(2), num(3));
        if (!stream) return std::move(stream).error();
        std::string all;
        // Batches are joined in order and answered as one string. An error in any batch replaces
        // the whole answer, including what had already arrived.
        while (auto batch = (*stream)->next()) {
          if (!*batch) return std::move(*batch).error();
          all.append(**batch);
        }
        return quoted(hex(all));
      }
      if (op == "copy") return count(h.copy_into(other(2)));
      if (op == "compress")
        return count(h.compress_into(other(2), coding(f.at(3)), static_cast<uint8_t>(num(4))));
      if (op == "decompress") return count(h.decompress(other(2)));
      if (op == "decompress_into") return count(h.decompress_into(other(2), coding(f.at(3))));
      if (op == "join") {
        auto joined = h.joinpath(f.at(2));
        if (!joined) return std::move(joined).error();
        return keep(std::move(*joined));
      }
      if (op == "parent") {
        auto up = h.parent();
        if (!up) return std::move(up).error();
        // There are three outcomes: an error, no parent, answered as null, or a parent, which is
        // kept as a new handle with its own number.
        if (!*up) return std::string("null");
        return keep(std::move(**up));
      }
      if (op == "tabular") return std::string(h.is_tabular() ? "true" : "false");
      if (op == "atomic") return std::string(h.is_atomic() ? "true" : "false");
      // An unknown step is answered like any other failure, so the remaining lines still run.
      return Error::io(IoError::custom(IoKind::InvalidInput, Text::from_lossy("unknown step " + op)));
    }();
    // std::endl flushes after each step, so a driver on a pipe can read the answer before it sends
    // the next line.
    std::cout << (out ? "ok " + *out : error_line(out.error())) << std::endl;
  }
  // The status is 0 even when steps failed; failures appear only in the answer lines.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  objstore::ClientConfig config;
  size_t i = 0;
  // "-c": the request counters of the client go to stderr at the end.
  const bool print_counts = !args.empty() && args[0] == "-c";
  // The flag counts only as the very first argument. Further on it would be taken for the
  // location.
  if (print_counts) i = 1;
  while (i + 1 < args.size() && args[i] == "-o") {
    std::string pair = args[i + 1];
    // The first equals sign splits the pair, so a value may contain more of them: "a=b=c" gives
    // key "a" and value "b=c".
    size_t eq = pair.find('=');
    std::string key = pair.substr(0, eq), value = pair.substr(eq + 1);
    if (key == "sso_login") {  // the tool's own: show a device sign-in on stderr
      config.sso_login = auth::prompt_on_standard_error();
      i += 2;
      continue;
    }
    // The options are moved into the call and come back in its result, so config.options must be
    // assigned again below before the next round. After a failure they are not used again, because
    // main returns.
    auto applied = s3::apply_storage_option(std::move(config.options), s3::normalize_option_key(key), key, value,
                                            config.properties);
    if (!applied) return fail(applied.error());
    config.options = std::move(*applied);
    i += 2;
  }
  // A location and an operation must both remain after the options; otherwise the status is 2.
  if (args.size() < i + 2) return 2;
  // Parsed before the operation is looked at, so even script needs a valid location here, although
  // its steps open locations of their own.
  auto location = uri::Url::from_str(args[i]);
  if (!location) return fail(location.error());
  std::string op = args[i + 1];
  std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 2, args.end());
  // Scripts run before any client is built here and print no request counts.
  if (op == "script") return run_script(config);
  if (op.starts_with("h-") || op.starts_with("p-")) {
    // Handle operations on the location itself ("p-": through an unresolved
    // path handle).
    bool path = op.starts_with("p-");
    // Both prefixes are folded into "h-", so one chain of branches serves the two: "p-read" sets
    // path and runs as "h-read".
    op = "h-" + op.substr(2);
    // Only one branch runs, so config is moved once. Nothing after this block may rely on it,
    // which holds because every way through the block returns.
    auto handle = path ? open_object_store_path(*location, std::move(config))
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
      // Opening, writing and closing are checked one by one. The result of close counts too, so a
      // failure that is reported only there still gives status 1.
      if (auto opened = h.open(); !opened) return fail(opened.error());
      if (auto written = h.write_bytes(read_stdin()); !written) return fail(written.error());
      if (auto closed = h.close(); !closed) return fail(closed.error());
      std::cout << "{}\n";
    } else if (op == "h-ls") {
      // Only the exact word "recursive" as first argument descends; anything else, or nothing,
      // lists one level.
      auto items = h.ls(!rest.empty() && rest[0] == "recursive", false);
      std::string names;
      while (auto item = items->next()) {
        // A failed item ends the command with status 1 before any name is printed, so the output
        // is either the full list or nothing.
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
  // Prints the counters from its destructor, so they appear on every return from main below this
  // point, failures included. It must be declared after built: locals are destroyed in reverse
  // order, so the client it refers to is still alive when it runs.
  struct CountsAtExit {
    const objstore::S3Client& client;
    bool wanted;
    ~CountsAtExit() {
      if (!wanted) return;
      using C = objstore::RequestCounters;
      const auto& r = client.requests;
      std::cerr << "\ncounts {\"all\": " << r.get(C::All) << ", \"HEAD\": " << r.get(C::Head) << ", \"GET\": "
                << r.get(C::Get) << ", \"PUT\": " << r.get(C::Put) << ", \"POST\": " << r.get(C::Post)
                << ", \"DELETE\": " << r.get(C::Delete) << "}\n";
    }
  } counts_at_exit{client, print_counts};
  auto arg = [&](size_t n) -> const std::string& {
    static const std::string empty;
    return n < rest.size() ? rest[n] : empty;
  };

  if (op == "put" || op == "parts") {
    std::string content = read_stdin();
    // The source is a view on content, which therefore has to stay alive and unchanged until the
    // upload ends. Only parts reads through it; put passes the content whole.
    coding::ViewSource source(content);
    auto etag = op == "put" ? objstore::write_object(client, arg(0), arg(1), content)
                            : objstore::upload_in_parts(client, arg(0), arg(1), source, content.size(),
                                                        std::stoull(arg(2)));
    if (!etag) return fail(etag.error());
    // A store that returns no etag is not an error: the field is then null.
    std::cout << "{\"etag\": " << (*etag ? quoted(**etag) : "null") << "}\n";
  } else if (op == "get") {
    auto bytes = objstore::read_object_bytes(client, arg(0), arg(1));
    if (!bytes) return fail(bytes.error());
    std::cout << *bytes;
  } else if (op == "range") {
    // The buffer is sized to the requested length up front, since the call fills memory it is
    // given.
    std::string buffer(std::stoull(arg(3)), '\0');
    auto got = objstore::read_range_into(client, arg(0), arg(1), std::stoull(arg(2)), buffer);
    if (!got) return fail(got.error());
    // Only the bytes that arrived are printed: if 10 were asked for and 5 came, the zero bytes
    // left at the end are cut off.
    std::cout << buffer.substr(0, *got);
  } else if (op == "head") {
    auto head = objstore::head_object(client, arg(0), arg(1));
    if (!head) return fail(head.error());
    // An object that is not there is a normal answer, null with status 0, and differs from a
    // failed request.
    if (!*head) std::cout << "null\n";
    else std::cout << "{\"size\": " << (*head)->size << ", \"etag\": " << quoted((*head)->etag.value_or("")) << "}\n";
  } else if (op == "list") {
    std::optional<std::string> delimiter;
    // The dash means no delimiter at all, whereas an empty argument is passed on as an empty
    // delimiter.
    if (arg(2) != "-") delimiter = arg(2);
    std::optional<std::string> token;
    std::string objects, prefixes;
    int pages = 0;
    // The first request has no token, so the test comes at the end. MAX applies to each page and
    // not to the total, and pages counts the requests that were needed.
    do {
      auto page = objstore::list_objects(client, arg(0), arg(1), delimiter, token, std::stoul(arg(3)));
      if (!page) return fail(page.error());
      ++pages;
      for (const auto& o : page->objects)
        objects += (objects.empty() ? "" : ", ") + ("[" + quoted(o.key) + ", " + std::to_string(o.size) + "]");
      for (const auto& p : page->prefixes) prefixes += (prefixes.empty() ? "" : ", ") + quoted(p);
      // The token is cleared when the page is the last one, which ends the loop; a truncated page
      // without a continuation ends it as well.
      token = page->truncated ? page->continuation : std::nullopt;
    } while (token);
    std::cout << "{\"pages\": " << pages << ", \"objects\": [" << objects << "], \"prefixes\": [" << prefixes << "]}\n";
  } else if (op == "delete") {
    // The first argument is the bucket and the others are the keys, sent in one call.
    std::vector<std::string> keys(rest.begin() + 1, rest.end());
    if (auto done = objstore::delete_objects(client, arg(0), keys); !done) return fail(done.error());
    std::cout << "{}\n";
  } else if (op == "mkbucket" || op == "rmbucket") {
    auto done = op == "mkbucket" ? objstore::create_bucket(client, arg(0)) : objstore::delete_bucket(client, arg(0));
    if (!done) return fail(done.error());
    std::cout << "{}\n";
  } else if (op == "creds") {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // The instant is in whole seconds since the epoch, with its second part left at 0.
    env::Instant instant{std::chrono::duration_cast<std::chrono::seconds>(now).count(), 0};
    auto creds = client.session->lease().current_credential(instant);
    if (!creds) return fail(creds.error());
    // No credential at all prints null with status 0; an error while obtaining one has already
    // returned above. A credential without a session token shows that field as null.
    if (!*creds) std::cout << "null\n";
    else
      std::cout << "{\"access_key\": " << quoted((*creds)->access_key_id) << ", \"secret_key\": "
                << quoted((*creds)->secret_access_key) << ", \"token\": "
                << ((*creds)->session_token ? quoted(*(*creds)->session_token) : "null") << "}\n";
  } else {
    // An unknown operation is noticed only here, after the client was built, so a location or
    // option problem is reported first.
    return 2;
  }
  return 0;
}
