// The Python class TxHasher: one unix unit and one configured hash state,
// applied to many values; every answer starts from a copy of the state.
#include <string>

#include "kestrum/txhash/arrow.h"
#include "kestrum/txhash/time.h"
#include "kestrum/txhash/value.h"
#include "kestrum/xxhash/scalar.h"
#include "kspy/glue/args.h"
#include "kspy/glue/errors.h"
#include "kspy/glue/slots.h"
#include "kspy/glue/text.h"
#include "kspy/hash/arrow_digests.h"
#include "kspy/hash/content.h"
#include "kspy/hash/hash_objects.h"
#include "kspy/scalar/scalar_object.h"

namespace kestrum::py {
namespace {

// What a TxHasher holds for its whole life. The constructor and from_state both pass the unit
// through check_txhash_unit before storing it, so the methods use it unchecked. The state carries
// the configuration with no content fed: a digest method copies it, feeds the copy and couples the
// result with an instant read at `unit`, while the Arrow methods hand it on as the starting state
// for their rows or cells.
struct TxHasherValue {
  xxhash::HashState state;
  txhash::TimeUnit unit;
};
using TxHasherObject = FrozenObject<TxHasherValue>;

// The reference is const, so a method cannot feed the shared state by accident; feeding it would
// change every later digest.
const TxHasherValue& value_of(Borrowed self) { return as_object<TxHasherObject>(self)->value; }

template <class T>
PyResult<T> or_raise(Result<T> r) {
  if (!r) return render_error(std::move(r.error()));
  return std::move(*r);
}

// The caller picks the type: the constructor passes the one Python asked for, while from_state and
// copying pass the one in txhasher_cell.
PyResult<Ref> new_txhasher(PyTypeObject* type, TxHasherValue value) {
  return new_object<TxHasherObject>(type, std::move(value));
}

// All three arguments are extracted before either word is parsed, so a wrong type is reported
// ahead of an unknown word. When both words are unknown, the unit is the one reported. An absent
// seed counts as 0.
PyResult<Ref> txhasher_new(PyTypeObject* type, Call& c) {
  std::string_view algorithm_text = "xxh3-64";
  if (c.given(0)) {
    KS_PY_ASSIGN(algorithm_text, c.get<std::string_view>(0));
  }
  std::string_view unit_text = "us";
  if (c.given(1)) {
    KS_PY_ASSIGN(unit_text, c.get<std::string_view>(1));
  }
  KS_PY_ASSIGN(std::optional<uint64_t> seed, c.optional<uint64_t>(2));
  KS_PY_ASSIGN(txhash::TimeUnit unit, or_raise(txhash::parse_temporal_unit(unit_text)));
  KS_PY_ASSIGN(digest::DigestAlgorithm algorithm, or_raise(digest::parse_digest_algorithm(algorithm_text)));
  // Being a known unit word and being a unit a TxHash may carry are separate questions, so parsing
  // is followed by this second check.
  if (Status ok = txhash::check_txhash_unit(unit); !ok) return render_error(std::move(ok.error()));
  return new_txhasher(type, TxHasherValue{xxhash::hash_state_seeded(algorithm, seed.value_or(0)), unit});
}

PyResult<Ref> txhasher_from_state(Call& c) {
  std::string_view unit_text = "us";
  if (c.given(1)) {
    KS_PY_ASSIGN(unit_text, c.get<std::string_view>(1));
  }
  // There are two ways to fail here: an error raised while reading the object returns at once,
  // while an empty optional means the object is no hasher and gets the TypeError below.
  KS_PY_ASSIGN(std::optional<xxhash::HashState> state, hash_state_of_hasher(c.arg(0)));
  if (!state) return raise_message(PyExc_TypeError, "expected an Xxh32, Xxh64, Xxh3, Xxh128, or Digester state");
  KS_PY_ASSIGN(txhash::TimeUnit unit, or_raise(txhash::parse_temporal_unit(unit_text)));
  if (Status ok = txhash::check_txhash_unit(unit); !ok) return render_error(std::move(ok.error()));
  // Drops content the hasher had already been fed and keeps its configuration. Without this, each
  // digest would start with those earlier bytes, since every one begins from a copy of the stored
  // state.
  state->reset();
  return new_txhasher(txhasher_cell.get_or_panic(), TxHasherValue{std::move(*state), unit});
}

// Reads the instant before touching the content, so a refused instant costs no hashing. The module
// functions txh32 to txh128 work the other way round and check the content first.
PyResult<Ref> txhasher_digest(Call& c) {
  const TxHasherValue& v = value_of(c.self());
  KS_PY_ASSIGN(int64_t unix, instant_from_python(c.arg(1), v.unit));
  // The copy is what gets fed. If feed_digest_content fails halfway, only this local state is
  // spoiled and the hasher answers the next call as before.
  xxhash::HashState state = v.state;
  xxhash::StateSink<xxhash::HashState> sink(state);
  KS_PY_TRY(feed_digest_content(c.arg(0), sink));
  return new_txhash_object(txhash::TxHash{state.digest(), unix, v.unit});
}

// Follows the same path as txhasher_digest but feeds a scalar. The value is checked before the
// instant here, and hash_scalar reports no failure, so there is nothing to test after it.
PyResult<Ref> txhasher_digest_scalar(Call& c) {
  const TxHasherValue& v = value_of(c.self());
  KS_PY_ASSIGN(const Scalar* value, scalar_argument(c, 0));
  KS_PY_ASSIGN(int64_t unix, instant_from_python(c.arg(1), v.unit));
  xxhash::HashState state = v.state;
  xxhash::StateSink<xxhash::HashState> sink(state);
  xxhash::hash_scalar(*value, sink);
  return new_txhash_object(txhash::TxHash{state.digest(), unix, v.unit});
}

// Reads the instant exactly as the digest methods do, so the answer is the count they would couple
// for the same argument.
PyResult<Ref> txhasher_unix_of(Call& c) {
  KS_PY_ASSIGN(int64_t unix, instant_from_python(c.arg(0), value_of(c.self()).unit));
  return checked(PyLong_FromLongLong(unix));
}

PyResult<Ref> txhasher_row_txhashes(Call& c) {
  const TxHasherValue& v = value_of(c.self());
  KS_PY_ASSIGN(std::shared_ptr<arrow::RecordBatch> batch, import_batch(c.arg(0)));
  KS_PY_ASSIGN(std::shared_ptr<arrow::Array> times, import_array(c.arg(1)));
  // The stored state goes in as the starting point for the rows, which is how the seed and any
  // secret reach them.
  return column_answer(txhash::row_txhashes(v.state, *batch, *times, v.unit));
}

// The instants come first here, whereas txhasher_row_txhashes takes them second; the indices
// follow the two signatures.
PyResult<Ref> txhasher_column_txhashes(Call& c) {
  const TxHasherValue& v = value_of(c.self());
  KS_PY_ASSIGN(std::shared_ptr<arrow::Array> times, import_array(c.arg(0)));
  KS_PY_ASSIGN(std::shared_ptr<arrow::Array> array, import_array(c.arg(1)));
  KS_PY_ASSIGN(Field field, field_argument(c, 2));
  // `field` is a local passed by address, and it outlives the call that reads it.
  return column_answer(txhash::column_txhashes(v.state, *times, *array, &field, v.unit));
}

// Hands over the state and the call but not the unit; the remaining arguments are read from `c` by
// apply_holders_to_batch.
PyResult<Ref> txhasher_apply_arrow_batch(Call& c) { return apply_holders_to_batch(value_of(c.self()).state, c); }

// The algorithm is not stored beside the state but asked of it, so the two cannot disagree. The
// width and the dtype are derived from it in the same way.
PyResult<Ref> txhasher_algorithm(Borrowed self) {
  return py_text(digest::algorithm_token(value_of(self).state.algorithm()));
}
PyResult<Ref> txhasher_unit(Borrowed self) { return py_text(txhash::unit_word(value_of(self).unit)); }
PyResult<Ref> txhasher_width(Borrowed self) {
  return checked(PyLong_FromUnsignedLong(txhash::coupled_width(value_of(self).state.algorithm())));
}
PyResult<Ref> txhasher_dtype(Borrowed self) { return coupled_dtype_object(value_of(self).state.algorithm()); }

PyResult<Ref> txhasher_copy(Borrowed self) { return new_txhasher(txhasher_cell.get_or_panic(), value_of(self)); }
// The hasher holds no Python objects, so a deep copy is the plain copy and the memo is left
// unread.
PyResult<Ref> txhasher_deepcopy(Call& c) { return txhasher_copy(c.self()); }

// Gives, for the default hasher, TxHasher(xxh3-64, unit=us). The seed and the secret are not
// shown, so two hashers that print alike can still answer different digests.
PyResult<Ref> txhasher_repr(Borrowed self) {
  const TxHasherValue& v = value_of(self);
  std::string out = "TxHasher(";
  out.append(digest::algorithm_token(v.state.algorithm()));
  out.append(", unit=");
  out.append(txhash::unit_word(v.unit));
  out.push_back(')');
  return py_text(out);
}

using M = Members<"TxHasher">;

// The bare * in a signature takes no index: in from_state, `state` is 0 and `unit` is 1, and in
// the constructor algorithm, unit and seed are 0, 1 and 2. The hash slot makes hash(hasher) raise
// TypeError, so a hasher cannot be a dict key or a set member. No comparison slot is given, so ==
// falls back to identity.
const MemberRow kTxHasherMembers[] = {
    M::method<"from_state($cls, state, *, unit='us')", &txhasher_from_state>(
        "Start from a configured state, keeping its algorithm, seed, and secret."),
    M::method<"digest($self, data, unix)", &txhasher_digest>(
        "Couple an instant with the digest of raw bytes, a string, or a buffer."),
    M::method<"digest_scalar($self, value, unix)", &txhasher_digest_scalar>(
        "Couple an instant with a value's canonical feed."),
    M::method<"unix_of($self, time)", &txhasher_unix_of>("Read any instant as a unix count of this hasher's resolution."),
    M::method<"row_txhashes($self, batch, times)", &txhasher_row_txhashes>(
        "Couple every row's seeded digest with the instant beside it."),
    M::method<"column_txhashes($self, times, array, field)", &txhasher_column_txhashes>(
        "Couple every cell's seeded digest with the instant beside it."),
    M::method<"apply_arrow_batch($self, root, batch, *, force=False)", &txhasher_apply_arrow_batch>(
        "Fill default digest holders in one `PyArrow` `RecordBatch`."),
    M::method<"__copy__($self)", &txhasher_copy>(),
    M::method<"__deepcopy__($self, _memo)", &txhasher_deepcopy>(),
    getter("algorithm", &txhasher_algorithm, "The canonical algorithm token."),
    getter("unit", &txhasher_unit, "The unit token: s, ms, us or ns."),
    getter("width", &txhasher_width, "The coupled width of the algorithm."),
    getter("dtype", &txhasher_dtype, "The fixed-size binary data type of a column of coupled values."),
    M::constructor<"TxHasher(algorithm='xxh3-64', *, unit='us', seed=None)", &txhasher_new>(),
    slot(Py_tp_repr, &unary_shim<&txhasher_repr>),
    slot(Py_tp_hash, &PyObject_HashNotImplemented),
};

const ClassSpec kTxHasherSpec{
    "TxHasher",
    "One resolution and one digest configuration, applied to many values.\n\nThe module functions answer at "
    "microseconds with the default seed; a TxHasher is the form for another resolution, a seed, an XXH3 secret "
    "carried in through a configured state, or an algorithm read from configuration.",
    nullptr,
    false,
    sizeof(TxHasherObject),
    &dealloc_shim<TxHasherObject>,
    kTxHasherMembers};

}  // namespace

// from_state and copying take the type from this cell, so the class has to be registered before
// either can run.
TypeCell txhasher_cell{kTxHasherSpec};

}  // namespace kestrum::py
