// Placeholder translation unit for a layer that has no module yet.
namespace {
[[maybe_unused]] int quenbry_empty_layer;
}
