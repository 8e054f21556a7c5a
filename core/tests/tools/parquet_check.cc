// Writes a small Parquet file with Parquet C++ as linked into kestrum, so the
// Python tests can read it back with pyarrow: the two must agree on the
// library ABI (same Arrow build, same libstdc++ string ABI).
#include <iostream>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>

namespace {

arrow::Status write(const std::string& path) {
  arrow::Int64Builder ids;
  arrow::StringBuilder names;
  arrow::DoubleBuilder prices;
  for (int64_t i = 0; i < 1000; ++i) {
    ARROW_RETURN_NOT_OK(ids.Append(i));
    ARROW_RETURN_NOT_OK(names.Append("row-" + std::to_string(i)));
    if (i % 7 == 0) {
      ARROW_RETURN_NOT_OK(prices.AppendNull());
    } else {
      ARROW_RETURN_NOT_OK(prices.Append(static_cast<double>(i) / 4));
    }
  }
  std::shared_ptr<arrow::Array> a, b, c;
  ARROW_RETURN_NOT_OK(ids.Finish(&a));
  ARROW_RETURN_NOT_OK(names.Finish(&b));
  ARROW_RETURN_NOT_OK(prices.Finish(&c));
  auto schema = arrow::schema({arrow::field("id", arrow::int64(), false),
                               arrow::field("name", arrow::utf8()),
                               arrow::field("price", arrow::float64())});
  auto table = arrow::Table::Make(schema, {a, b, c});
  ARROW_ASSIGN_OR_RAISE(auto out, arrow::io::FileOutputStream::Open(path));
  ARROW_RETURN_NOT_OK(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, 256));
  return out->Close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kestrum_parquet_check <path>\n";
    return 2;
  }
  arrow::Status st = write(argv[1]);
  if (!st.ok()) {
    std::cerr << st.ToString() << "\n";
    return 1;
  }
  return 0;
}
