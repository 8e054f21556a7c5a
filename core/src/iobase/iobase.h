#pragma once
// IOBase: the one interface every storage handle implements, 70 operations
// in a fixed order (ops.def): the 20 record operations of RecordIO, then the
// storage operations. A kind implements the operations that touch its
// storage (body Own in ops.def) and inherits the rest, whose default bodies
// are the free functions of iobase::defaults written over the handle's own
// operations.
//
// IOBaseVariant: the handle union. It owns one handle of any of the
// seventeen HandleKinds and answers each operation the way ops.def gives:
// the views answer the held handle itself, passed operations go to the held
// handle unchanged, and computed and default operations run their default
// body with the union as the handle, so every primitive step re-enters the
// union and reaches the held kind's primitive, never the held kind's own
// version of the default.
//
// Thread safety: read-only (const) operations may run concurrently on every
// kind; mutating ones need exclusive access. Defaults take no lock of their
// own. The byte streams of the default pstream_bytes read through the handle
// they were made on: keep it alive, and in place, while they are pulled.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kestrum/digest/digest.h"
#include "kestrum/error/error.h"
#include "kestrum/iobase/fwd.h"
#include "kestrum/iobase/location.h"
#include "kestrum/iobase/types.h"
#include "kestrum/iomode/iomode.h"
#include "kestrum/media_type/media_type.h"
#include "kestrum/uri/uri.h"

namespace kestrum::coding {
class ByteSource;
}  // namespace kestrum::coding

namespace kestrum::iobase {

#define KS_IOBASE_CV_C const
#define KS_IOBASE_CV_M
#define KS_IOBASE_BODY_Own = 0
#define KS_IOBASE_BODY_Inherit

// The record interface: the first 20 operations of every handle.
class RecordIO {
 public:
  virtual ~RecordIO() = default;
#define KS_IOBASE_OP(index, name, way, body, cv, result, params, args) \
  virtual result name params KS_IOBASE_CV_##cv KS_IOBASE_BODY_##body;
#define KS_IOBASE_STORAGE_OP(...)
#include "kestrum/iobase/ops.def"
#undef KS_IOBASE_OP
};

class IOBase : public RecordIO {
 public:
  IOBase() = default;
  IOBase(const IOBase&) = delete;
  IOBase& operator=(const IOBase&) = delete;
  ~IOBase() override = default;

#define KS_IOBASE_OP(index, name, way, body, cv, result, params, args) \
  virtual result name params KS_IOBASE_CV_##cv KS_IOBASE_BODY_##body;
#define KS_IOBASE_RECORD_OP(...)
#include "kestrum/iobase/ops.def"
#undef KS_IOBASE_OP

  // Drops what the handle holds unpublished (written since the last flush)
  // and leaves the stored resource as it was; the handle ends closed. A kind
  // that stages nothing has nothing to drop. The way out of a scope that
  // failed: nothing half-written is published.
  virtual Status discard();
  // Replaces the stored bytes with `bytes` without publishing them (the
  // first step of write_bytes): by default a truncation to 0 and exact
  // writes in pieces, a failure dropping what the handle staged. A kind
  // that can only replace its resource whole (a foreign filesystem's file)
  // replaces it here, at once.
  virtual Status replace_content(std::string_view bytes);
  // Whether a scope the caller entered (a `with` block) is open: whole
  // writes then wait for its end like every other write, instead of being
  // published at once. Only the union keeps scopes.
  virtual bool in_scope() const noexcept { return false; }
  // Whether the handle can only replace its resource whole (replace_content
  // writes it at once, and positional writes publish as they go): a whole
  // content is then never written to it in pieces.
  virtual bool replaces_whole() const noexcept { return false; }
  // An append of the kind's own that lands at the resource's end as it is at
  // the moment of writing (also when other handles or processes append),
  // answering where the bytes landed. None when the kind has none: the
  // default append then writes at the size it reads.
  virtual Result<std::optional<uint64_t>> append_at_end(std::string_view) { return std::optional<uint64_t>(); }
  // While held (a scope of the caller is open, or an archive commits
  // through the handle), a kind that otherwise writes where the resource
  // stands keeps its writes aside until they are published, so that a
  // failed scope leaves the resource as it was.
  virtual void hold_writes(bool) noexcept {}
  // Whether the handle holds writes it has not published yet (a stage that
  // a flush, a close or the end of a scope publishes): a second handle on
  // its resource then reads what stands, not what this one reads.
  virtual bool holds_unpublished() const noexcept { return false; }
  // Whether a whole replacement (a truncation to 0 and the writes after it)
  // stays aside until a flush publishes it, `discard` dropping it and
  // leaving the stored resource as it was: a copy then streams into the
  // handle with nothing of its old content held at hand.
  virtual bool stages_replacements() const noexcept { return false; }
  // Replaces the whole content with every byte `source` yields, streamed
  // through bounded buffers and published once the last one is in; a
  // failure leaves the stored resource as it was. Answers the bytes taken,
  // or none when the kind has no such replacement of its own (nothing of
  // the source was read then).
  virtual Result<std::optional<uint64_t>> replace_streamed(coding::ByteSource&) {
    return std::optional<uint64_t>();
  }
  // The child or descendant whose stored names `name` spells, one per
  // "/"-separated segment, every byte the character it is. A kind whose
  // `joinpath` reads location text (the local handles) escapes the names
  // first; every other kind joins them as given.
  virtual Result<IOBaseVariant> join_name(std::string_view name) const;

 protected:
  IOBase(IOBase&&) = default;
  IOBase& operator=(IOBase&&) = default;
};

class IOBaseVariant final : public IOBase {
 public:
  // Takes ownership of `held`, a handle of kind `kind` (never null).
  IOBaseVariant(HandleKind kind, std::unique_ptr<IOBase> held);
  IOBaseVariant(IOBaseVariant&&) noexcept = default;
  IOBaseVariant& operator=(IOBaseVariant&&) noexcept = default;
  ~IOBaseVariant() override;

  HandleKind handle_kind() const noexcept { return kind_; }
  // The held handle, reached directly (no dispatch rule of the union).
  const IOBase& held() const noexcept { return *held_; }
  IOBase& held() noexcept { return *held_; }

#define KS_IOBASE_OP(index, name, way, body, cv, result, params, args) \
  result name params KS_IOBASE_CV_##cv override;
#include "kestrum/iobase/ops.def"
#undef KS_IOBASE_OP
  Status discard() override { return held_->discard(); }
  // The default body with the union as the handle, except for the kinds
  // that can only replace their resource whole (the foreign filesystem's
  // files and paths) and media handles, which replace it themselves.
  Status replace_content(std::string_view bytes) override;
  bool in_scope() const noexcept override { return scope_depth_ > 0; }
  bool replaces_whole() const noexcept override { return held_->replaces_whole(); }
  Result<std::optional<uint64_t>> append_at_end(std::string_view bytes) override {
    return held_->append_at_end(bytes);
  }
  void hold_writes(bool held) noexcept override { held_->hold_writes(held); }
  bool holds_unpublished() const noexcept override { return held_->holds_unpublished(); }
  bool stages_replacements() const noexcept override { return held_->stages_replacements(); }
  Result<std::optional<uint64_t>> replace_streamed(coding::ByteSource& source) override {
    return held_->replace_streamed(source);
  }
  Result<IOBaseVariant> join_name(std::string_view name) const override { return held_->join_name(name); }
  // A scope opens (its owner entered a `with` block) and closes; they nest.
  // The held handle holds its writes while one is open.
  void enter_scope() noexcept {
    if (scope_depth_++ == 0) held_->hold_writes(true);
  }
  void leave_scope() noexcept {
    if (scope_depth_ > 0 && --scope_depth_ == 0) held_->hold_writes(false);
  }
  // The identifier the handle is addressed by: the one it was opened by
  // when that names its location rather than being it (a URN, an ARN),
  // else its own `uri`.
  uri::Uri identifier() const { return identifier_ ? *identifier_ : uri(); }
  void set_identifier(uri::Uri addressed) { identifier_ = std::move(addressed); }

 private:
  HandleKind kind_;
  uint32_t scope_depth_ = 0;
  std::unique_ptr<IOBase> held_;
  std::optional<uri::Uri> identifier_;
};

}  // namespace kestrum::iobase
