# Development entry points. `make test` and `make demo` set up everything
# they need (Debian packages, .venv, pinned pip packages) on first use.
PY      := .venv/bin/python
BUILD   := build
JOBS    ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: bootstrap configure build test test-cpp test-python check-refs check-layers demo bench clean

bootstrap:
	@tools/bootstrap.sh

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -DKESTRUM_BUILD_TESTS=ON \
	  -DKESTRUM_INPLACE=ON $(CMAKE_FLAGS)

configure: bootstrap $(BUILD)/build.ninja

# After a build, the checkout's own .venv imports kestrum from it.
build: configure
	cmake --build $(BUILD) -j $(JOBS)
	@tools/venv-path.sh $(BUILD)

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure

test-python: build
	KESTRUM_BUILD_DIR=$(BUILD) PYTHONPATH=$(BUILD)/pkg:$(BUILD)/python/testing timeout 2400 $(PY) -m pytest python/tests -q

# Reference counts are touched only by the binding layer's owning and
# borrowed references (python/src/glue/ref.h and object.h).
check-refs:
	@! grep -rnE '\bPy_(X?INCREF|X?DECREF|CLEAR|SETREF|XSETREF)\b' python/src python/testing \
	  | grep -v -e 'python/src/glue/ref.h' -e 'python/src/glue/object.h' \
	  || { echo "raw reference-count calls outside glue/ref.h and glue/object.h"; exit 1; }

# Includes between the core's areas follow core/src/LAYERS.md; Python sources
# reach the core only through its public headers.
check-layers:
	@python3 tools/check_layers.py

test: check-refs check-layers test-cpp test-python

demo: build
	PYTHONPATH=$(BUILD)/pkg $(PY) python/examples/demo.py

bench: build
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/run.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/datatypes.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/hashing.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/expression_parse.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/expression_filter.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/plan_apply.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/serie_exchange.py
	PYTHONPATH=$(BUILD)/pkg:$(BUILD)/python/testing $(PY) bench/rows_to_batches.py
	PYTHONPATH=$(BUILD)/pkg:$(BUILD)/python/testing $(PY) bench/local_read.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/local_write.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/local_append.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/coded_append.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/copy_into.py
	PYTHONPATH=$(BUILD)/pkg:$(BUILD)/python/testing $(PY) bench/coding.py
	PYTHONPATH=$(BUILD)/pkg:$(BUILD)/python/testing $(PY) bench/ipc_read.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/ipc_file_read.py
	PYTHONPATH=$(BUILD)/pkg:$(BUILD)/python/testing $(PY) bench/ipc_row_count.py
	PYTHONPATH=$(BUILD)/pkg:$(BUILD)/python/testing $(PY) bench/cast.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/serie_cast.py
	PYTHONPATH=$(BUILD)/pkg:$(BUILD)/python/testing $(PY) bench/compression.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/codec_decode.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/codec_readers.py
	PYTHONPATH=$(BUILD)/pkg:$(BUILD)/python/testing $(PY) bench/avro_arrow.py
	PYTHONPATH=$(BUILD)/pkg:$(BUILD)/python/testing $(PY) bench/object_store_read.py
	PYTHONPATH=$(BUILD)/pkg:$(BUILD)/python/testing $(PY) bench/object_store_cursor.py
	PYTHONPATH=$(BUILD)/pkg:$(BUILD)/python/testing $(PY) bench/parquet_geospatial.py
	PYTHONPATH=$(BUILD)/pkg:$(BUILD)/python/testing $(PY) bench/storage_read.py
	PYTHONPATH=$(BUILD)/pkg:$(BUILD)/python/testing $(PY) bench/object_store_handles.py
	PYTHONPATH=$(BUILD)/pkg:$(BUILD)/python/testing $(PY) bench/zip_read.py
	PYTHONPATH=$(BUILD)/pkg:$(BUILD)/python/testing $(PY) bench/parquet_read.py
	PYTHONPATH=$(BUILD)/pkg:$(BUILD)/python/testing $(PY) bench/parquet_file_read.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/wide_tables.py
	PYTHONPATH=$(BUILD)/pkg:$(BUILD)/python/testing $(PY) bench/s3_parquet_read.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/parquet_streams.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/fix_registry_load.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/text_read.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/documents.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/text_forms.py
	PYTHONPATH=$(BUILD)/pkg:$(BUILD)/python/testing $(PY) bench/parquet_write.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/record_writes.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/streamed_writes.py
	PYTHONPATH=$(BUILD)/pkg:$(BUILD)/python/testing $(PY) bench/record_frames.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/security_codes.py
	PYTHONPATH=$(BUILD)/pkg:$(BUILD)/python/testing $(PY) bench/fix_viveva_load.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/avro_read.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/avro_append.py
	PYTHONPATH=$(BUILD)/pkg:$(BUILD)/python/testing $(PY) bench/partitioned_writes.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/partitioned_overwrite_beside.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/partitioned_costs.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/parquet_handle.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/avro_functions.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/fix_lines.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/fix_capture_arrow.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/expression_eval.py
	PYTHONPATH=$(BUILD)/pkg:$(BUILD)/python/testing $(PY) bench/iceberg_metadata.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/iceberg_tables.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/fix_books.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/fix_message_memory.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/iceberg_maintenance.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/iceberg_plans.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/iceberg_costs.py
	PYTHONPATH=$(BUILD)/pkg $(PY) bench/document_records.py

clean:
	rm -rf $(BUILD) python/kestrum/_native*.so
