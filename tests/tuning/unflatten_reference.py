"""config_str_to_dict and merge_dict_rec in plain Python, as documented: the
reference that the native unflattening is tested and measured against."""

SEP = ":SEP:"


def merge_dict_rec(a, b):
    if not isinstance(a, dict) or not isinstance(b, dict):
        raise TypeError(f"merge_dict_rec expects dictionaries, but found {(type(a), type(b))}")
    merged = dict.copy(a)
    for key, value in b.items():
        merged[key] = merge_dict_rec(merged[key], value) if key in merged else value
    return merged


def config_str_to_dict(config):
    if not isinstance(config, dict):
        raise TypeError("Argument config should be a dict")
    nested = {}
    for name, value in config.items():
        if SEP in name:
            outer, rest = name.split(SEP, 1)
            fragment = config_str_to_dict({rest: value})
            nested.setdefault(outer, {})
            nested[outer] = merge_dict_rec(fragment, nested[outer])
        else:
            if name in nested:
                raise ValueError("Unexpected nested configuration")
            nested[name] = value
    return nested
