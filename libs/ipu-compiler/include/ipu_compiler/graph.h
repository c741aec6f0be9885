// The dataflow graph the compiler works on: tensors with a shape and a role,
// and operations that each read one or two tensors and produce one new
// tensor. The builder checks operands as it goes; `validate` checks the
// invariants a graph must hold before it is compiled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ipu_compiler/error.h"

namespace ipu_compiler {

// The position of a tensor in its graph's `tensors`; meaningful only for the
// graph that issued it.
struct TensorId {
  std::uint64_t index = 0;
  friend auto operator<=>(const TensorId&, const TensorId&) = default;
};

// The position of an operation in its graph's `ops`.
struct OpId {
  std::uint64_t index = 0;
  friend auto operator<=>(const OpId&, const OpId&) = default;
};

enum class DType { kF32 };

// Bytes per element.
constexpr std::uint64_t dtype_size(DType dtype) {
  switch (dtype) {
    case DType::kF32:
      return 4;
  }
  return 0;
}

// Declaration order is part of the interface.
enum class TensorKind { kInput, kWeight, kIntermediate, kOutput };

struct Tensor {
  TensorId id;
  std::string name;
  DType dtype = DType::kF32;
  std::vector<std::uint64_t> shape;  // outermost dimension first
  TensorKind kind = TensorKind::kInput;
  std::optional<OpId> producer;  // absent for inputs and weights

  // The product of the dimensions (1 for an empty shape).
  std::uint64_t elements() const;
  std::uint64_t byte_size() const { return elements() * dtype_size(dtype); }
};

// The operation kinds with their attributes, in declaration order.
namespace op_kind {
struct MatMul {};
struct Add {};
struct Mul {};
struct Reshape {
  std::vector<std::uint64_t> shape;
};
struct Transpose {
  std::vector<std::uint64_t> permutation;  // output dimension i is input dimension permutation[i]
};
struct LayerNorm {
  float epsilon = 0.0f;
};
struct Softmax {
  std::uint64_t axis = 0;
};
struct Gelu {};
}  // namespace op_kind

using OpKind =
    std::variant<op_kind::MatMul, op_kind::Add, op_kind::Mul, op_kind::Reshape, op_kind::Transpose,
                 op_kind::LayerNorm, op_kind::Softmax, op_kind::Gelu>;

struct Op {
  OpId id;
  std::string name;  // equal to the output tensor's name
  OpKind kind;
  std::vector<TensorId> inputs;  // left operand first
  TensorId output;
};

// A graph owns its tensors and operations and never removes or reorders
// them, so identifiers stay valid for its whole life. Failing builder
// operations leave the graph unchanged.
struct Graph {
  std::vector<Tensor> tensors;
  std::vector<Op> ops;
  std::vector<TensorId> outputs;  // in marking order, repeats kept

  // Appends a tensor without any check.
  TensorId tensor(std::string name, std::vector<std::uint64_t> shape, TensorKind kind,
                  std::optional<OpId> producer);
  TensorId input(std::string name, std::vector<std::uint64_t> shape);
  TensorId weight(std::string name, std::vector<std::uint64_t> shape);

  // Creates the output tensor (kind Intermediate), then the operation.
  [[nodiscard]] Result<TensorId> op(std::string name, OpKind kind, std::vector<TensorId> inputs,
                                    std::vector<std::uint64_t> shape);
  [[nodiscard]] Result<TensorId> matmul(std::string name, TensorId left, TensorId right);
  [[nodiscard]] Result<TensorId> add(std::string name, TensorId left, TensorId right);
  [[nodiscard]] Result<TensorId> binary(std::string name, OpKind kind, TensorId left,
                                        TensorId right);
  [[nodiscard]] Result<TensorId> transpose(std::string name, TensorId input,
                                           std::vector<std::uint64_t> permutation);
  [[nodiscard]] Result<TensorId> layer_norm(std::string name, TensorId input, float epsilon);
  [[nodiscard]] Result<TensorId> softmax(std::string name, TensorId input, std::uint64_t axis);
  [[nodiscard]] Result<TensorId> gelu(std::string name, TensorId input);

  // Turns the tensor into an output and appends it to `outputs`. An
  // identifier this graph did not issue is ignored, so `outputs` only ever
  // names the graph's own tensors.
  void mark_output(TensorId tensor);

  // The invariants the compiler relies on; the first broken one is reported.
  [[nodiscard]] Result<void> validate() const;

 private:
  bool holds(TensorId id) const { return id.index < tensors.size(); }
  const Tensor& at(TensorId id) const { return tensors[id.index]; }
};

}  // namespace ipu_compiler

template <>
struct std::hash<ipu_compiler::TensorId> {
  std::size_t operator()(const ipu_compiler::TensorId& id) const noexcept {
    return std::hash<std::uint64_t>{}(id.index);
  }
};

template <>
struct std::hash<ipu_compiler::OpId> {
  std::size_t operator()(const ipu_compiler::OpId& id) const noexcept {
    return std::hash<std::uint64_t>{}(id.index);
  }
};
