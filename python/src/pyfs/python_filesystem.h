#pragma once
// The core's FileSystem over a pyarrow filesystem object (local, sub-tree,
// cloud stores, or a Python filesystem behind PyFileSystem, through which
// fsspec filesystems arrive). Each operation is one call of the matching
// pyarrow method under the interpreter lock, taken from whatever thread
// runs it; a raised exception becomes the system's storage error, with a
// second look at the path when it may mean a folder stood where a file was
// expected or the reverse.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/iobase/filesystem.h"
#include "kestrum/iobase/location.h"
#include "kspy/glue/result.h"
#include "kspy/pyfs/calls.h"

namespace kestrum::py {

class PythonFileSystem final : public iobase::FileSystem {
 public:
  PythonFileSystem(Ref filesystem, std::string type_name)
      : filesystem_(std::move(filesystem)), type_name_(std::move(type_name)) {}

  // The adapter's type identity.
  static const void* type_identity() noexcept;
  Borrowed object() const noexcept { return filesystem_.borrow(); }

  const void* type_id() const noexcept override { return type_identity(); }
  std::string_view type_name() const noexcept override { return type_name_; }
  bool same_filesystem(const FileSystem& other) const override;
  Result<bool> equals(const FileSystem& other) const override;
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
  // filesystem.<method>(path, **keywords) under the lock held by the
  // caller; a raise becomes the file-call error of the method.
  Result<Ref> call_on_file(const char* method, std::string_view path, std::initializer_list<Keyword> keywords) const;
  // copy_file or move, with the copy check on failure.
  Status transfer(const char* method, std::string_view source, std::string_view destination);
  Error file_call_error(Borrowed exception, Word operation, std::string_view path) const;
  Error directory_call_error(Borrowed exception, Word operation, std::string_view path) const;
  Error copy_call_error(Borrowed exception, Word operation, std::string_view source,
                        std::string_view destination) const;

  Ref filesystem_;
  std::string type_name_;
};

// Whether the object is a pyarrow.fs.FileSystem (pyarrow.fs imported at
// each call); a failure of the test is set as the Python exception.
PyResult<bool> is_arrow_filesystem(Borrowed object);

// One pyarrow FileInfo as the core's; the Python exception on failure.
PyResult<iobase::FileInfo> file_info_from_python(Borrowed info);

// The bound location of a foreign-filesystem handle made from a pyarrow
// filesystem, a path text and an optional URI text. Nothing is opened,
// created or read on the filesystem. A value that is no pyarrow filesystem
// is refused with ValueError "expected a pyarrow.fs.FileSystem, got {type}".
PyResult<iobase::BoundLocation> foreign_location(Borrowed filesystem, std::string_view path,
                                                 std::optional<std::string_view> uri);
// The Python filesystem a bound location lives on, when it is one.
const PythonFileSystem* python_filesystem_of(const iobase::BoundLocation& location);

// The exception the open members of a handle raise when pyarrow's open
// call raised `exception` on `path`: IsADirectoryError when a folder stands
// there, else the same class with the masked text (OSError when that class
// cannot be called so).
Ref open_call_exception(Borrowed filesystem, Borrowed exception, std::string_view path);

}  // namespace kestrum::py
