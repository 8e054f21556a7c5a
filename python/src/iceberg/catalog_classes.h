#pragma once
// The Python classes of the warehouse catalog: Catalog, Namespace,
// Namespaces, Tables and the iterators IcebergNames,
// IcebergNamespaceIterator and IcebergTableIterator.
#include "kspy/glue/class_table.h"

namespace kestrum::py {

TypeCell& catalog_cell();
TypeCell& namespace_cell();
TypeCell& namespaces_cell();
TypeCell& tables_cell();
TypeCell& iceberg_names_cell();
TypeCell& iceberg_namespace_iterator_cell();
TypeCell& iceberg_table_iterator_cell();

}  // namespace kestrum::py
