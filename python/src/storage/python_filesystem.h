#pragma once
// The system's filesystem interface over a pyarrow.fs.FileSystem object, and
// its streams over pyarrow's native files. Every operation is one call of
// the matching pyarrow method, made with the interpreter lock taken (it
// nests on a thread that holds it); a raised exception becomes the system's
// storage error, masked, so it travels through the core like any storage
// failure and comes back out of the storage route in the same family.
#include <memory>
#include <optional>
#include <string>

#include "kestrum/iobase/filesystem.h"
#include "kestrum/iobase/location.h"
#include "kspy/glue/ref.h"
#include "kspy/glue/result.h"

namespace kestrum::py::storage {

class PythonFileSystem final : public iobase::FileSystem {
 public:
  // Takes a new reference to `filesystem`; `type_name` is its attribute.
  PythonFileSystem(Borrowed filesystem, std::string type_name);
  ~PythonFileSystem() override;

  // The Python object (borrowed; valid while this adapter lives).
  Borrowed object() const noexcept { return filesystem_; }
  static const void* identity() noexcept;

  const void* type_id() const noexcept override { return identity(); }
  std::string_view type_name() const noexcept override { return type_name_; }
  bool same_filesystem(const iobase::FileSystem& other) const override;
  Result<bool> equals(const iobase::FileSystem& other) const override;
  Result<std::string> normalize_path(std::string_view path) const override;
  Result<iobase::FileInfo> get_file_info(std::string_view path) override;
  Result<std::unique_ptr<iobase::FileInfoIter>> select_file_info(const iobase::FileSelector& selector) override;
  Status create_dir(std::string_view path, bool recursive) override;
  Status delete_dir(std::string_view path) override;
  Status delete_dir_recursive(std::string_view path) override;
  Status delete_dir_contents(std::string_view path, bool missing_dir_ok) override;
  Status delete_root_dir_contents() override;
  Status delete_file(std::string_view path) override;
  Status copy_file(std::string_view source, std::string_view destination) override;
  Status move(std::string_view source, std::string_view destination) override;
  Result<std::unique_ptr<iobase::InputFile>> open_input_file(std::string_view path) override;
  Result<std::unique_ptr<iobase::InputStream>> open_input_stream(std::string_view path) override;
  Result<std::unique_ptr<iobase::OutputStream>> open_output_stream(std::string_view path) override;
  Result<std::unique_ptr<iobase::OutputStream>> open_append_stream(std::string_view path) override;

 private:
  PyObject* filesystem_;
  std::string type_name_;
};

// Whether `value` is a pyarrow.fs.FileSystem; a failed import is raised.
PyResult<bool> is_arrow_filesystem(Borrowed value);
// The bound location of a new foreign handle: `filesystem` must be a
// pyarrow.fs.FileSystem (else ValueError "expected a pyarrow.fs.FileSystem,
// got {type}"); its `type_name` names it.
PyResult<iobase::BoundLocation> foreign_location(Borrowed filesystem, std::string_view path,
                                                 std::optional<std::string_view> uri);
// The Python filesystem a bound location lives on, when it is one.
const PythonFileSystem* python_filesystem_of(const iobase::BoundLocation& location);

}  // namespace kestrum::py::storage
