"""Writes a Markdown summary of about 1 MiB: the kinds of blocks an agent
writes (headings, paragraphs in English and Chinese, lists, code, quotes,
tables, links), varied so that no two sections are alike."""
import sys

parts = []
size = 0
i = 0
while True:
    i += 1
    part = f"""## Step {i}: changes in module_{i % 37}

The function `handle_{i}` now checks its **input** before it writes, and the *old* path is ~~gone~~. See [the notes](https://example.com/notes/{i}) for details; the test suite passes {i % 9 + 1} new cases.

第 {i} 步：修改了配置文件的读取方式，现在会在写入之前检查输入，并且保留原有的注释与格式，不再丢失用户数据。

- updated `src/module_{i}.cpp` to use the shared reader
- removed the duplicate parser
  - kept the old name as an alias
1. build
2. run the tests

> Note: the cache file of run {i} is rebuilt once.

```cpp
int step_{i}(int x) {{
    return x * {i} + 1;
}}
```

| file | lines | status |
|------|------:|:------:|
| a_{i}.cpp | {i * 3} | ok |
| b_{i}.h | {i % 100} | new |

---

"""
    if size + len(part.encode()) > (1 << 20):
        break
    parts.append(part)
    size += len(part.encode())
sys.stdout.write("".join(parts))
