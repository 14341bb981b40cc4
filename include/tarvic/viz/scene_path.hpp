// File name rule of the glTF scene writers.
#pragma once

#include <string>

namespace tarvic_ns
{

/// The file that a scene export writes for `requested_path`: the extension of the last path
/// component (the text from its last '.') becomes ".glb", and ".glb" is appended when that
/// component has no '.'. Dots in directory names never count, so a toilet id such as
/// "Room_12.A-3" keeps its scenes in its own directory:
///   "out/run.2/scene" -> "out/run.2/scene.glb", "out/scene.txt" -> "out/scene.glb".
/// The writers and the code that reports written scenes both call this, so a reported path
/// always names the file written.
std::string sceneOutputPath(const std::string & requested_path);

}  // namespace tarvic_ns
