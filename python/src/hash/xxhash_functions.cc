// The xxHash module functions: one-shot digests answered as integers or as
// a Digest, and the questions about the algorithms; and the registration of
// every hashing class and function.
#include "kestrum/digest/declaration.h"
#include "kspy/glue/args.h"
#include "kspy/glue/coercions.h"
#include "kspy/glue/errors.h"
#include "kspy/hash/arrow_digests.h"
#include "kspy/hash/content.h"
#include "kspy/hash/hash_objects.h"
#include "kspy/module.h"

namespace kestrum::py {
namespace {

using digest::Digest;
using digest::DigestAlgorithm;
using int256::uint128;

// Seed first, then the secret (type and length), then the content. The
// answer is written through `value`, so that nothing wider than a register
// travels back through a result object on this short path.
PyStatus one_shot_value(Call& c, DigestAlgorithm algorithm, std::size_t seed_at, uint128& value) {
  // `seed_at` differs by family because the coupled forms have `unix` in between: it is 1 for
  // xxh64(data, seed) and 2 for txh64(data, unix, seed). The secret, where there is one, sits
  // right after the seed. An absent seed stays 0.
  uint64_t seed = 0;
  if (c.given(seed_at)) {
    // XXH32 is seeded with 32 bits, so its seed is extracted as a uint32_t; the other algorithms
    // take 64 bits.
    if (algorithm == DigestAlgorithm::Xxh32) {
      KS_PY_ASSIGN(seed, c.get<uint32_t>(seed_at));
    } else {
      KS_PY_ASSIGN(seed, c.get<uint64_t>(seed_at));
    }
  }
  std::optional<std::string_view> secret;
  // The order of the two tests matters. The signatures of xxh32, xxh64, txh32 and txh64 end at the
  // seed, so for them there is no argument at seed_at + 1 to ask about.
  if (digest::algorithm_accepts_secret(algorithm) && c.given(seed_at + 1)) {
    KS_PY_ASSIGN(secret, secret_argument(c, seed_at + 1));
    if (secret) {
      // The digest call below is the unchecked one, so a custom secret has to be checked here or
      // not at all.
      if (Status checked_secret = xxhash::check_xxh3_secret(algorithm, *secret); !checked_secret)
        return render_error(std::move(checked_secret.error()));
    }
  }
  // `content` must stay in scope until the digest is computed, since bytes() is read from it.
  DigestContent content;
  KS_PY_TRY(content.open(c.arg(0)));
  value = xxhash::digest_value_unchecked(algorithm, seed, secret.value_or(std::string_view()), content.bytes());
  return {};
}

// Puts the algorithm back beside the bare number, for callers that need a Digest and not an
// integer.
PyResult<Digest> one_shot_digest(Call& c, DigestAlgorithm algorithm, std::size_t seed_at) {
  uint128 value = 0;
  KS_PY_TRY(one_shot_value(c, algorithm, seed_at, value));
  return Digest{algorithm, value};
}

template <DigestAlgorithm A>
PyResult<Ref> one_shot_int(Call& c) {
  uint128 value = 0;
  KS_PY_TRY(one_shot_value(c, A, 1, value));
  // A 128-bit answer needs its own conversion. The other digests have at most 64 bits, so
  // narrowing them to unsigned long long loses nothing.
  if constexpr (A == DigestAlgorithm::Xxh3_128) return u128_to_python(value);
  else return checked(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
}

// The digest coupled with the instant `unix` (argument 1) read at
// microseconds; the content is checked before the instant.
PyResult<Ref> coupled(Call& c, const Digest& digest) {
  // The unit is fixed, so a plain integer passed as `unix` is taken as microseconds.
  // instant_from_python also checks the unit, which is why the TxHash can be put together directly
  // on the next line.
  KS_PY_ASSIGN(int64_t unix, instant_from_python(c.arg(1), txhash::TimeUnit::Microsecond));
  return new_txhash_object(txhash::TxHash{digest, unix, txhash::TimeUnit::Microsecond});
}

// The seed is argument 2 because `unix` takes 1. The digest is finished before coupled() looks at
// the instant, so when both arguments are bad the content's error is the one raised.
template <DigestAlgorithm A>
PyResult<Ref> one_shot_txhash(Call& c) {
  KS_PY_ASSIGN(Digest digest, one_shot_digest(c, A, 2));
  return coupled(c, digest);
}

// Errors surface in the order algorithm, content, instant. This form takes neither a seed nor a
// secret.
PyResult<Ref> txhash_digest(Call& c) {
  KS_PY_ASSIGN(DigestAlgorithm algorithm, algorithm_argument(c, 2));
  DigestContent content;
  KS_PY_TRY(content.open(c.arg(0)));
  return coupled(c, xxhash::digest_bytes_with(algorithm, content.bytes()));
}

// The width of instant and digest together; xxhash_width below answers for the digest alone. For
// "xxh3-64" that is 16 here and 8 there.
PyResult<Ref> txhash_width(Call& c) {
  KS_PY_ASSIGN(DigestAlgorithm algorithm, algorithm_argument(c, 0));
  return checked(PyLong_FromUnsignedLong(txhash::coupled_width(algorithm)));
}
PyResult<Ref> txhash_dtype(Call& c) {
  KS_PY_ASSIGN(DigestAlgorithm algorithm, algorithm_argument(c, 0));
  return coupled_dtype_object(algorithm);
}

// A unit argument (default "us" when absent) read as a unit word.
PyResult<txhash::TimeUnit> unit_argument(Call& c, std::size_t i) {
  // Only the word is parsed here. Whether the unit suits an instant is left to the call that uses
  // it, such as instant_from_python.
  std::string_view text = "us";
  if (c.given(i)) {
    KS_PY_ASSIGN(text, c.get<std::string_view>(i));
  }
  Result<txhash::TimeUnit> unit = txhash::parse_temporal_unit(text);
  if (!unit) return render_error(std::move(unit.error()));
  return *unit;
}

PyResult<Ref> txhash_unix_of(Call& c) {
  // The unit is read first because the instant can only be converted once its target is known.
  KS_PY_ASSIGN(txhash::TimeUnit unit, unit_argument(c, 1));
  KS_PY_ASSIGN(int64_t unix, instant_from_python(c.arg(0), unit));
  return checked(PyLong_FromLongLong(unix));
}
PyResult<Ref> txhash_unix_now(Call& c) {
  KS_PY_ASSIGN(txhash::TimeUnit unit, unit_argument(c, 0));
  Result<int64_t> now = txhash::unix_now(unit);
  if (!now) return render_error(std::move(now.error()));
  return checked(PyLong_FromLongLong(*now));
}
// Neither unit has a default, and the count must be an integer that fits 64 bits. For example,
// 1,500 from "ms" into "us" gives 1,500,000. A restatement that fails is raised as a Python error.
PyResult<Ref> txhash_restate_unix(Call& c) {
  KS_PY_ASSIGN(int64_t count, c.get<int64_t>(0));
  KS_PY_ASSIGN(std::string_view from_text, c.get<std::string_view>(1));
  KS_PY_ASSIGN(std::string_view into_text, c.get<std::string_view>(2));
  Result<txhash::TimeUnit> from = txhash::parse_temporal_unit(from_text);
  if (!from) return render_error(std::move(from.error()));
  Result<txhash::TimeUnit> into = txhash::parse_temporal_unit(into_text);
  if (!into) return render_error(std::move(into.error()));
  Result<int64_t> restated = txhash::restate_unix(count, *from, *into);
  if (!restated) return render_error(std::move(restated.error()));
  return checked(PyLong_FromLongLong(*restated));
}

// Takes the algorithm by name and answers a Digest object, unlike xxh64 and the like, which answer
// a bare integer. xxhash_digest_fast takes the commonest calls before they get here, and both must
// give the same answer.
PyResult<Ref> xxhash_digest(Call& c) {
  KS_PY_ASSIGN(DigestAlgorithm algorithm, algorithm_argument(c, 1));
  DigestContent content;
  KS_PY_TRY(content.open(c.arg(0)));
  return new_digest_object(xxhash::digest_bytes_with(algorithm, content.bytes()));
}

PyResult<Ref> xxhash_secret_minimum_length(Borrowed) {
  return checked(PyLong_FromSize_t(xxhash::kSecretMinimumLength));
}

PyResult<Ref> xxhash_is_secretable(Call& c) {
  KS_PY_ASSIGN(DigestAlgorithm algorithm, algorithm_argument(c, 0));
  // The caller receives a reference it owns, so the shared True or False object is increfed first.
  return Ref::incref(digest::algorithm_accepts_secret(algorithm) ? Py_True : Py_False);
}
PyResult<Ref> xxhash_is_seedable(Call& c) {
  // The answer is the same for every algorithm, but the argument is still read, so that an unknown
  // name raises an error and does not answer True.
  KS_PY_TRY(algorithm_argument(c, 0));
  return Ref::incref(Py_True);
}
PyResult<Ref> xxhash_width(Call& c) {
  KS_PY_ASSIGN(DigestAlgorithm algorithm, algorithm_argument(c, 0));
  return checked(PyLong_FromUnsignedLong(digest::algorithm_width(algorithm)));
}
PyResult<Ref> xxhash_bits(Call& c) {
  KS_PY_ASSIGN(DigestAlgorithm algorithm, algorithm_argument(c, 0));
  return checked(PyLong_FromUnsignedLong(digest::algorithm_bits(algorithm)));
}

// ---- The common calls, answered without the general extraction -------------

// A fast form answers the call and returns true, or returns false having
// touched nothing, and the call takes the general path (which also raises
// every refusal). It runs only for positional calls while no released
// reference waits, so it needs no entry into the runtime: it holds no
// reference of its own and throws nothing.
using FastForm = bool (*)(PyObject* const* args, Py_ssize_t nargs, PyObject*& answer) noexcept;

template <const ArgSpec& Spec, VectorBody Body, FastForm Fast>
PyObject* fast_vector_shim(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
  // Keyword arguments need the general matching of names to parameters, so a call that has any
  // skips the fast form.
  if (kwnames == nullptr && !detail::g_releases_pending.load(std::memory_order_relaxed)) [[likely]] {
    PyObject* answer = nullptr;
    // PyVectorcall_NARGS strips the flag bit that callers may set in nargsf; the raw value goes on
    // to call_vector unchanged. A fast form may return true with a null answer when creating the
    // result failed: the exception is then set, and returning null raises it.
    if (Fast(args, PyVectorcall_NARGS(nargsf), answer)) return answer;
  }
  return call_vector(Spec, Body, self, args, nargsf, kwnames);
}

// A member whose commonest calls a fast form answers.
template <FixedString Sig, VectorBody Body, FastForm Fast>
MemberRow fast_method(const char* doc) {
  // Builds the ordinary row first and then swaps only its function pointer, so the name, signature
  // and doc stay the same. The cast drops the pointer's type, so the compiler will not notice if
  // fast_vector_shim stops matching the calling convention of the row. The shim is given the same
  // Spec and Body, so both paths serve one signature.
  MemberRow row = Members<"">::method<Sig, Body>(doc);
  row.function = reinterpret_cast<void*>(&fast_vector_shim<Signature<"", Sig>::spec, Body, Fast>);
  return row;
}

// The bytes of an exact bytes object: the one content read in place.
bool exact_bytes(PyObject* o, std::string_view& bytes) noexcept {
  // A subclass of bytes is turned away here and takes the general path.
  if (!PyBytes_CheckExact(o)) return false;
  // The view borrows the object's buffer and holds no reference; the caller's argument array keeps
  // the object alive for the length of the call.
  bytes = std::string_view(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
  return true;
}

// `xxh3(data)` and the like: bytes alone, seed 0, the default secret; a
// digest of at most 64 bits.
template <DigestAlgorithm A>
bool one_shot_int_fast(PyObject* const* args, Py_ssize_t nargs, PyObject*& answer) noexcept {
  // The cast to unsigned long long below would cut a 128-bit digest in half, so that algorithm is
  // refused at compile time.
  static_assert(A != DigestAlgorithm::Xxh3_128);
  std::string_view bytes;
  // The count is tested first, so args[0] is read only when it exists. A call that passes a seed
  // or a secret has more than one argument and falls back to the general path.
  if (nargs != 1 || !exact_bytes(args[0], bytes)) return false;
  // No secret is passed, so there is nothing for check_xxh3_secret to look at, and the unchecked
  // call matches what one_shot_value makes with its defaults.
  const uint128 value = xxhash::digest_value_unchecked(A, 0, std::string_view(), bytes);
  // If the integer cannot be created, the answer is null with the exception set; true is still
  // right, because the call has been dealt with.
  answer = PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value));
  return true;
}

// `xxhash_digest(data, "xxh3-64")`: bytes and an algorithm token seen before.
bool xxhash_digest_fast(PyObject* const* args, Py_ssize_t nargs, PyObject*& answer) noexcept {
  std::string_view bytes;
  if (nargs != 2 || !exact_bytes(args[0], bytes)) return false;
  // A null pointer means the token is not among those already known. The general path then reads
  // it through algorithm_argument, which also raises the error for a bad name.
  const DigestAlgorithm* algorithm = known_algorithm_token(args[1]);
  if (algorithm == nullptr) return false;
  answer = new_digest_object_raw(xxhash::digest_bytes_with(*algorithm, bytes));
  return true;
}

using F = Members<"">;

const MemberRow kXxh32 = fast_method<"xxh32(data, seed=0)", &one_shot_int<DigestAlgorithm::Xxh32>, &one_shot_int_fast<DigestAlgorithm::Xxh32>>("Digest a complete value with XXH32.");
const MemberRow kXxh64 = fast_method<"xxh64(data, seed=0)", &one_shot_int<DigestAlgorithm::Xxh64>, &one_shot_int_fast<DigestAlgorithm::Xxh64>>("Digest a complete value with XXH64.");
const MemberRow kXxh3 = fast_method<"xxh3(data, seed=0, secret=None)", &one_shot_int<DigestAlgorithm::Xxh3_64>,
                                         &one_shot_int_fast<DigestAlgorithm::Xxh3_64>>(
    "Digest a complete value with XXH3, answering 64 bits.");
// Registered without a fast form, since one_shot_int_fast handles digests of at most 64 bits.
const MemberRow kXxh128 = F::method<"xxh128(data, seed=0, secret=None)", &one_shot_int<DigestAlgorithm::Xxh3_128>>(
    "Digest a complete value with XXH3, answering 128 bits.");
const MemberRow kXxhashDigest = fast_method<"xxhash_digest(data, algorithm)", &xxhash_digest, &xxhash_digest_fast>(
    "Digest a complete value with seed 0 and the default secret, carrying the algorithm with the answer.");
const MemberRow kSecretMinimumLength = F::method<"xxhash_secret_minimum_length()", &xxhash_secret_minimum_length>(
    "The shortest custom secret XXH3 accepts, in bytes.");
const MemberRow kRowDigests = F::method<"xxhash_row_digests(batch, algorithm='xxh3-64')", &xxhash_row_digests>(
    "Digest every row of one `PyArrow` `RecordBatch`.");
const MemberRow kColumnDigests =
    F::method<"xxhash_column_digests(array, field, algorithm='xxh3-64')", &xxhash_column_digests>(
        "Digest every cell of one `PyArrow` array under the field that declares it.");
const MemberRow kIsSecretable = F::method<"xxhash_is_secretable(algorithm)", &xxhash_is_secretable>(
    "Whether the algorithm takes a custom secret: only the two XXH3 answers do.");
const MemberRow kIsSeedable =
    F::method<"xxhash_is_seedable(algorithm)", &xxhash_is_seedable>("Whether the algorithm takes a seed: all do.");
const MemberRow kWidth = F::method<"xxhash_width(algorithm)", &xxhash_width>("The digest width in bytes.");
const MemberRow kBits = F::method<"xxhash_bits(algorithm)", &xxhash_bits>("The digest width in bits.");

// In the four txh rows, data, unix, seed and secret are arguments 0 to 3, which is the layout
// one_shot_txhash relies on when it passes 2 as the place of the seed.
const MemberRow kTxh32 = F::method<"txh32(data, unix, seed=0)", &one_shot_txhash<DigestAlgorithm::Xxh32>>(
    "Couple a microsecond instant with XXH32 of a complete value.");
const MemberRow kTxh64 =
    F::method<"txh64(data, unix, seed=0)", &one_shot_txhash<DigestAlgorithm::Xxh64>>("The same with XXH64.");
const MemberRow kTxh3 = F::method<"txh3(data, unix, seed=0, secret=None)", &one_shot_txhash<DigestAlgorithm::Xxh3_64>>(
    "The same with XXH3-64.");
const MemberRow kTxh128 =
    F::method<"txh128(data, unix, seed=0, secret=None)", &one_shot_txhash<DigestAlgorithm::Xxh3_128>>(
        "The same with XXH3-128.");
const MemberRow kTxhashDigest = F::method<"txhash_digest(data, unix, algorithm)", &txhash_digest>(
    "Couple a microsecond instant with a complete value's digest under a named algorithm (seed 0, default "
    "secret).");
const MemberRow kTxhashRowTxhashes =
    F::method<"txhash_row_txhashes(batch, times, unit='us', algorithm='xxh3-64')", &txhash_row_txhashes>(
        "Couple every row's digest with the instant beside it.");
const MemberRow kTxhashColumnTxhashes =
    F::method<"txhash_column_txhashes(times, array, field, unit='us', algorithm='xxh3-64')", &txhash_column_txhashes>(
        "Couple every cell's digest with the instant beside it.");
const MemberRow kTxhashCompose =
    F::method<"txhash_compose(times, digests, unit='us', algorithm='xxh3-64')", &txhash_compose>(
        "Couple an instant column with a digest column already computed.");
const MemberRow kTxhashDecompose = F::method<"txhash_decompose(array, unit='us', algorithm='xxh3-64')", &txhash_decompose>(
    "Split a coupled column into its UTC timestamp column and its digest column.");
const MemberRow kTxhashUnixArray = F::method<"txhash_unix_array(array, unit='us')", &txhash_unix_array>(
    "Read a timestamp, date, or integer column as unix counts of `unit`.");
const MemberRow kTxhashUnixNow =
    F::method<"txhash_unix_now(unit='us')", &txhash_unix_now>("Read the system clock as a unix count of `unit`.");
const MemberRow kTxhashUnixOf =
    F::method<"txhash_unix_of(value, unit='us')", &txhash_unix_of>("Read any instant as a unix count of `unit`.");
const MemberRow kTxhashRestate = F::method<"txhash_restate_unix(count, from_unit, into_unit)", &txhash_restate_unix>(
    "Restate a count of one resolution as a count of another.");
// Eight bytes of instant are added to digests of 4, 8, 8 and 16 bytes.
const MemberRow kTxhashWidth =
    F::method<"txhash_width(algorithm)", &txhash_width>("The coupled width: 12, 16, 16 or 24.");
const MemberRow kTxhashDtype = F::method<"txhash_dtype(algorithm)", &txhash_dtype>(
    "The data type a column of coupled values is stored under.");

}  // namespace

// Adds the classes and functions one after another and stops at the first failure, returning with
// the Python error set and the earlier members already in the module. A new MemberRow or TypeCell
// is invisible to Python until it is listed here.
PyStatus register_hashing_members(PyObject* module) {
  // Field metadata stores the digest entries in their canonical forms.
  digest::install_digest_value_checks();
  // Functions that answer a Digest or a TxHash take the type from its cell, so these classes must
  // all be registered before Python code can call into the module.
  for (TypeCell* cell : {&digest_cell, &xxh32_cell, &xxh64_cell, &xxh3_cell, &xxh128_cell})
    KS_PY_TRY(add_class(module, *cell));
  for (const MemberRow* row : {&kXxh32, &kXxh64, &kXxh3, &kXxh128, &kXxhashDigest, &kSecretMinimumLength})
    KS_PY_TRY(add_function(module, *row));
  KS_PY_TRY(add_class(module, digester_cell));
  for (const MemberRow* row : {&kRowDigests, &kColumnDigests, &kIsSecretable, &kIsSeedable, &kWidth, &kBits})
    KS_PY_TRY(add_function(module, *row));
  KS_PY_TRY(add_class(module, txhash_cell));
  KS_PY_TRY(add_class(module, txhasher_cell));
  // Each row is a constant with static storage, so the pointers in this list stay good after the
  // loop ends.
  for (const MemberRow* row : {&kTxh32, &kTxh64, &kTxh3, &kTxh128, &kTxhashDigest, &kTxhashRowTxhashes,
                               &kTxhashColumnTxhashes, &kTxhashCompose, &kTxhashDecompose, &kTxhashUnixArray,
                               &kTxhashUnixNow, &kTxhashUnixOf, &kTxhashRestate, &kTxhashWidth, &kTxhashDtype})
    KS_PY_TRY(add_function(module, *row));
  return {};
}

}  // namespace kestrum::py
