#pragma once
// Members of Serie and ChunkedSerie defined beside the Arrow exchange: the
// constructors from fields and from Arrow data, and the exports. The class
// tables list them with the reading and mutation members.
#include "kestrum/cast/options.h"
#include "kestrum/chunked_serie/chunked_serie.h"
#include "kestrum/serie/serie.h"
#include "kspy/glue/args.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

// Reads the three keyword-only cast options of a member (`safe`,
// `nullability`, `representation`, from argument `first` on): a wrong type
// is the argument's TypeError, a word outside the accepted ones a ValueError.
PyResult<cast::CastOptions> read_cast_options(const Call& c, std::size_t first);

// The target of a cast: a DataType stands for the required field `value` of
// that type; any other form is read as a field.
PyResult<Field> cast_target_from_python(Borrowed o);

// A column under `target`: itself when its field equals the target (buffers
// shared, no plan), else cast through one plan. A run is refused.
PyResult<serie::Serie> cast_serie_into_field(serie::Serie column, const Field& target,
                                             const cast::CastOptions& options);
// Every chunk under `target` through one plan (none when the fields are
// equal).
PyResult<chunked_serie::ChunkedSerie> cast_chunked_into_field(const chunked_serie::ChunkedSerie& chunked,
                                                              const Field& target, const cast::CastOptions& options);

// Serie.cast and ChunkedSerie.cast.
PyResult<Ref> serie_cast(Call& c);
PyResult<Ref> chunked_cast(Call& c);

// Serie constructors.
PyResult<Ref> serie_empty(Call& c);
PyResult<Ref> serie_with_capacity(Call& c);
PyResult<Ref> serie_from_default(Call& c);
PyResult<Ref> serie_from_scalars(Call& c);
PyResult<Ref> serie_from_any(Call& c);
PyResult<Ref> serie_from_arrow_array(Call& c);
PyResult<Ref> serie_from_arrow_batch(Call& c);
PyResult<Ref> serie_from_arrow_reader(Call& c);

// Serie exports.
PyResult<Ref> serie_into_arrow_array(Borrowed self);
PyResult<Ref> serie_into_arrow_scalar(Borrowed self);
PyResult<Ref> serie_into_arrow_batch(Borrowed self);
PyResult<Ref> serie_into_arrow_reader(Borrowed self);
PyResult<Ref> serie_into_arrow_table(Borrowed self);
PyResult<Ref> serie_into_pandas(Borrowed self);
PyResult<Ref> serie_into_polars(Borrowed self);
PyResult<Ref> serie_into_numpy(Borrowed self);

// ChunkedSerie constructors and exports.
PyResult<Ref> chunked_from_any(Call& c);
PyResult<Ref> chunked_from_arrow_chunked_array(Call& c);
PyResult<Ref> chunked_from_arrow_reader(Call& c);
PyResult<Ref> chunked_into_arrow_chunked_array(Borrowed self);
PyResult<Ref> chunked_into_arrow_reader(Borrowed self);
PyResult<Ref> chunked_into_arrow_table(Borrowed self);
PyResult<Ref> chunked_into_pandas(Borrowed self);
PyResult<Ref> chunked_into_polars(Borrowed self);
PyResult<Ref> chunked_into_numpy(Borrowed self);

// Scalar members that describe a value as a field and lay it out as Arrow
// data.
PyResult<Ref> scalar_into_field(Borrowed self);
PyResult<Ref> scalar_into_array_field(Borrowed self);
PyResult<Ref> scalar_into_struct_field(Borrowed self);
PyResult<Ref> scalar_into_arrow_scalar(Call& c);
PyResult<Ref> scalar_into_arrow_array(Call& c);
PyResult<Ref> scalar_into_arrow_batch(Call& c);
PyResult<Ref> scalar_into_arrow_table(Call& c);
PyResult<Ref> scalar_as_serie(Borrowed self);
PyResult<Ref> scalar_dtype(Borrowed self);

// The module function combined(left, right, schema=None, *, safe=True).
extern const MemberRow kCombinedFunction;

}  // namespace kestrum::py
