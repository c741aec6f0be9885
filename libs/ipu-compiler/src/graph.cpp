/*
 * Builds and checks the dataflow graph: tensors and ops live in two vectors and each identifier is
 * its element's position. Every op builder first checks that its inputs exist and that their
 * shapes fit, derives the output shape, and only then calls op(), which appends the output tensor
 * and the op together, linking them through the tensor's producer. A failing builder returns an
 * error and leaves the graph unchanged. validate() checks the index and producer links afterwards,
 * along with rules the builders leave alone: non-empty shapes with no zero dimension and at least
 * one output.
 */
#include "ipu_compiler/graph.h"

#include <algorithm>
#include <utility>

namespace ipu_compiler {
namespace {

// "[32, 64]": how shapes appear in messages.
std::string format_shape(const std::vector<std::uint64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(shape[i]);
  }
  return text + "]";
}

CompileError unknown_input(const std::string& name) {
  return CompileError::graph(name + ": unknown input");
}

// Whether `permutation` reorders exactly the dimensions 0 to rank - 1.
bool is_permutation_of_rank(const std::vector<std::uint64_t>& permutation, std::size_t rank) {
  if (permutation.size() != rank) return false;
  std::vector<bool> seen(rank, false);
  for (std::uint64_t dimension : permutation) {
    // {1, 0} for rank 2 passes; {0, 0} fails on the repeated 0 and {0, 2} on the out-of-range 2.
    if (dimension >= rank || seen[dimension]) return false;
    seen[dimension] = true;
  }
  return true;
}

}  // namespace

std::uint64_t Tensor::elements() const {
  std::uint64_t count = 1;
  // An empty shape gives 1; validate() rejects empty shapes.
  for (std::uint64_t dimension : shape) count *= dimension;
  return count;
}

TensorId Graph::tensor(std::string name, std::vector<std::uint64_t> shape, TensorKind kind,
                       std::optional<OpId> producer) {
  // The new tensor's identifier is its position, which holds as long as tensors are only appended.
  TensorId id{tensors.size()};
  tensors.push_back(Tensor{id, std::move(name), DType::kF32, std::move(shape), kind, producer});
  return id;
}

TensorId Graph::input(std::string name, std::vector<std::uint64_t> shape) {
  return tensor(std::move(name), std::move(shape), TensorKind::kInput, std::nullopt);
}

TensorId Graph::weight(std::string name, std::vector<std::uint64_t> shape) {
  return tensor(std::move(name), std::move(shape), TensorKind::kWeight, std::nullopt);
}

Result<TensorId> Graph::op(std::string name, OpKind kind, std::vector<TensorId> inputs,
                           std::vector<std::uint64_t> shape) {
  // Checked before anything is appended, so a failure leaves the graph untouched.
  if (!std::all_of(inputs.begin(), inputs.end(), [&](TensorId id) { return holds(id); })) {
    return tl::unexpected(unknown_input(name));
  }
  // The op's identifier is taken before the output tensor is made, so the tensor can name its
  // producer ahead of the push below; the name is copied into the tensor because the op then takes
  // it by move.
  OpId id{ops.size()};
  TensorId output = tensor(name, std::move(shape), TensorKind::kIntermediate, id);
  ops.push_back(Op{id, std::move(name), std::move(kind), std::move(inputs), output});
  return output;
}

Result<TensorId> Graph::matmul(std::string name, TensorId left, TensorId right) {
  if (!holds(left) || !holds(right)) return tl::unexpected(unknown_input(name));
  const std::vector<std::uint64_t>& a = at(left).shape;
  const std::vector<std::uint64_t>& b = at(right).shape;
  // Both operands must be 2-D with matching inner sizes: [32, 64] x [64, 16] gives [32, 16], while
  // [32, 64] x [32, 64] fails with a message showing both shapes.
  if (a.size() != 2 || b.size() != 2 || a[1] != b[0]) {
    return tl::unexpected(CompileError::graph(name + ": incompatible matmul " + format_shape(a) +
                                              " x " + format_shape(b)));
  }
  std::vector<std::uint64_t> shape{a[0], b[1]};
  return op(std::move(name), op_kind::MatMul{}, {left, right}, std::move(shape));
}

Result<TensorId> Graph::add(std::string name, TensorId left, TensorId right) {
  return binary(std::move(name), op_kind::Add{}, left, right);
}

Result<TensorId> Graph::binary(std::string name, OpKind kind, TensorId left, TensorId right) {
  if (!holds(left) || !holds(right)) return tl::unexpected(unknown_input(name));
  // Shapes must match exactly; no broadcasting is done.
  if (at(left).shape != at(right).shape) {
    return tl::unexpected(CompileError::graph(name + ": binary shapes differ"));
  }
  std::vector<std::uint64_t> shape = at(left).shape;
  return op(std::move(name), std::move(kind), {left, right}, std::move(shape));
}

Result<TensorId> Graph::transpose(std::string name, TensorId input,
                                  std::vector<std::uint64_t> permutation) {
  if (!holds(input)) return tl::unexpected(unknown_input(name));
  const std::vector<std::uint64_t>& source = at(input).shape;
  if (!is_permutation_of_rank(permutation, source.size())) {
    return tl::unexpected(CompileError::graph(name + ": invalid transpose permutation"));
  }
  std::vector<std::uint64_t> shape;
  shape.reserve(permutation.size());
  // Output dimension i is input dimension permutation[i]: [S, H] with {1, 0} gives [H, S].
  for (std::uint64_t dimension : permutation) shape.push_back(source[dimension]);
  return op(std::move(name), op_kind::Transpose{std::move(permutation)}, {input}, std::move(shape));
}

Result<TensorId> Graph::layer_norm(std::string name, TensorId input, float epsilon) {
  if (!holds(input)) return tl::unexpected(unknown_input(name));
  std::vector<std::uint64_t> shape = at(input).shape;
  return op(std::move(name), op_kind::LayerNorm{epsilon}, {input}, std::move(shape));
}

Result<TensorId> Graph::softmax(std::string name, TensorId input, std::uint64_t axis) {
  if (!holds(input)) return tl::unexpected(unknown_input(name));
  // The axis must name an existing dimension, so a 2-D input accepts 0 or 1.
  if (axis >= at(input).shape.size()) {
    return tl::unexpected(CompileError::graph(name + ": softmax axis out of range"));
  }
  std::vector<std::uint64_t> shape = at(input).shape;
  return op(std::move(name), op_kind::Softmax{axis}, {input}, std::move(shape));
}

Result<TensorId> Graph::gelu(std::string name, TensorId input) {
  if (!holds(input)) return tl::unexpected(unknown_input(name));
  std::vector<std::uint64_t> shape = at(input).shape;
  return op(std::move(name), op_kind::Gelu{}, {input}, std::move(shape));
}

void Graph::mark_output(TensorId tensor) {
  // An unknown identifier is ignored without an error; marking one tensor twice lists it twice in
  // outputs.
  if (!holds(tensor)) return;
  tensors[tensor.index].kind = TensorKind::kOutput;
  outputs.push_back(tensor);
}

Result<void> Graph::validate() const {
  for (std::size_t position = 0; position < tensors.size(); ++position) {
    const Tensor& t = tensors[position];
    bool has_zero = std::find(t.shape.begin(), t.shape.end(), std::uint64_t{0}) != t.shape.end();
    // Each tensor's id must equal its position, and its shape must be non-empty with no zero
    // dimension.
    if (t.id.index != position || t.shape.empty() || has_zero) {
      return tl::unexpected(CompileError::graph("invalid tensor " + t.name));
    }
  }
  for (std::size_t position = 0; position < ops.size(); ++position) {
    const Op& o = ops[position];
    bool inputs_known =
        std::all_of(o.inputs.begin(), o.inputs.end(), [&](TensorId id) { return holds(id); });
    // The output's producer must name this very op, so each op and its output tensor point at each
    // other.
    if (o.id.index != position || !inputs_known || !holds(o.output) ||
        at(o.output).producer != std::optional<OpId>(o.id)) {
      return tl::unexpected(CompileError::graph("invalid op " + o.name));
    }
  }
  if (outputs.empty()) return tl::unexpected(CompileError::graph("graph has no outputs"));
  return {};
}

}  // namespace ipu_compiler
