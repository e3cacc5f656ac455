// The PROJ functions Ortholay calls, as one list: georef/crs.cpp fills its
// table of them from the library it loads, and a platform that links PROJ
// into the program instead (common/shared_library_windows.cpp) looks them
// up among what it linked.
#pragma once

#define ORTHOLAY_PROJ_FUNCTIONS(X) \
    X(proj_clone) \
    X(proj_context_create) \
    X(proj_context_destroy) \
    X(proj_context_errno) \
    X(proj_context_errno_string) \
    X(proj_coord) \
    X(geod_init) \
    X(geod_inverse) \
    X(proj_coordoperation_has_ballpark_transformation) \
    X(proj_coordoperation_is_instantiable) \
    X(proj_create) \
    X(proj_create_crs_to_crs_from_pj) \
    X(proj_create_from_wkt) \
    X(proj_create_operation_factory_context) \
    X(proj_create_operations) \
    X(proj_crs_get_geodetic_crs) \
    X(proj_crs_get_sub_crs) \
    X(proj_destroy) \
    X(proj_errno_reset) \
    X(proj_get_area_of_use) \
    X(proj_get_name) \
    X(proj_get_source_crs) \
    X(proj_get_type) \
    X(proj_is_crs) \
    X(proj_is_equivalent_to_with_ctx) \
    X(proj_list_destroy) \
    X(proj_list_get) \
    X(proj_list_get_count) \
    X(proj_log_level) \
    X(proj_normalize_for_visualization) \
    X(proj_operation_factory_context_destroy) \
    X(proj_operation_factory_context_set_grid_availability_use) \
    X(proj_operation_factory_context_set_spatial_criterion) \
    X(proj_string_list_destroy) \
    X(proj_trans) \
    X(proj_trans_get_last_used_operation)
