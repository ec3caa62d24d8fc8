-- pandoc filter for the zips' plain texts: every line fits 78 columns.
-- A table becomes one block per row, its first cell on a line of its own
-- and each other cell indented below it, led by its column's heading; an
-- inline code span of up to 40 characters stays on one line (a command,
-- "Usage: MSGLIFT"), a longer one becomes words, so that it wraps like
-- text; a heading is underlined.

local function words(text)
  local inlines = pandoc.List()
  for word in text:gmatch("%S+") do
    if #inlines > 0 then inlines:insert(pandoc.Space()) end
    inlines:insert(pandoc.Str(word))
  end
  return inlines
end

function Code(code)
  if #code.text <= 40 then
    return pandoc.Str(code.text)
  end
  return words(code.text)
end

local function cell_inlines(cell)
  return pandoc.utils.blocks_to_inlines(cell.contents)
end

function Table(tbl)
  local heads = {}
  for i, cell in ipairs(tbl.head.rows[1].cells) do
    heads[i] = pandoc.utils.stringify(cell.contents)
  end
  local blocks = pandoc.List()
  for _, body in ipairs(tbl.bodies) do
    for _, row in ipairs(body.body) do
      blocks:insert(pandoc.Para(cell_inlines(row.cells[1])))
      local details = pandoc.List()
      for i = 2, #row.cells do
        local line = pandoc.List({pandoc.Str(heads[i] .. ":"), pandoc.Space()})
        line:extend(cell_inlines(row.cells[i]))
        details:insert(pandoc.Para(line))
      end
      blocks:insert(pandoc.BlockQuote(details))
    end
  end
  return blocks
end

-- A heading is underlined, "=" for the title and "-" below it, as plain
-- text marks one.
function Header(header)
  local title = pandoc.utils.stringify(header.content)
  local mark = header.level == 1 and "=" or "-"
  local inlines = pandoc.List(header.content)
  inlines:insert(pandoc.LineBreak())
  inlines:insert(pandoc.Str(string.rep(mark, utf8.len(title) or #title)))
  return pandoc.Para(inlines)
end
