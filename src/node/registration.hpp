#pragma once

namespace vornek::node {

//! Fills the registries with the module's whole surface, area by area, in load order. Runs once,
//! when the addon is loaded.
void register_all();

}  // namespace vornek::node
