"""Makes real PDF files for the browser test: letter-sized pages with staff
lines, page N carrying N black bars and its number in large type, so that
two pages never look alike. `padding` adds an image of that many bytes to
the last page only, which makes a large file whose first page needs only a
few kilobytes of it. `scanned` gives every page an image of its own of that
many bytes, just before the page in the file, so that the pages'
dictionaries lie that far apart, as in a scanned score. `ink` below 1
shrinks what is printed to that fraction about the page's centre, which
leaves wide white margins around it."""

import os


def _page_content(number):
    ops = ["0 0 0 RG 1.2 w"]
    # Five systems of five staff lines each.
    for system in range(5):
        top = 700 - system * 130
        for line in range(5):
            y = top - line * 9
            ops.append(f"60 {y} m 552 {y} l S")
    ops.append("0 0 0 rg")
    for bar in range(number):
        ops.append(f"{70 + bar * 40} 40 24 60 re f")
    ops.append(f"BT /F1 48 Tf 220 730 Td (Page {number}) Tj ET")
    return "\n".join(ops).encode("ascii")


def _image(size):
    side = max(1, int((size / 3) ** 0.5))
    data = os.urandom(side * side * 3)
    return (
        b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB"
        b" /BitsPerComponent 8 /Length %d >>\nstream\n" % (side, side, len(data)) + data + b"\nendstream"
    )


def make_pdf(pages, padding=0, scanned=0, ink=1.0):
    objects = []  # (number, bytes) in file order

    def add(body):
        objects.append(body)
        return len(objects)

    catalog = add(None)
    tree = add(None)
    font = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    image = None
    if padding > 0:
        image = add(_image(padding))
    kids = []
    for number in range(1, pages + 1):
        content = _page_content(number)
        if ink != 1.0:
            shift_x, shift_y = 306 * (1 - ink), 396 * (1 - ink)
            content = b"q %.4f 0 0 %.4f %.2f %.2f cm\n" % (ink, ink, shift_x, shift_y) + content + b"\nQ"
        resources = b"/Font << /F1 %d 0 R >>" % font
        if image and number == pages:
            content += b"\nq 200 0 0 200 206 300 cm /Im1 Do Q"
            resources += b" /XObject << /Im1 %d 0 R >>" % image
        elif scanned:
            content += b"\nq 60 0 0 60 500 680 cm /Im2 Do Q"
            resources += b" /XObject << /Im2 %d 0 R >>" % add(_image(scanned))
        stream = add(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
        kids.append(
            add(
                b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] /Resources << %s >> /Contents %d 0 R >>"
                % (tree, resources, stream)
            )
        )
    # The image goes last in the file, after every page, so that reading page
    # 1 never touches it.
    if image:
        order = [i for i in range(1, len(objects) + 1) if i != image] + [image]
    else:
        order = list(range(1, len(objects) + 1))
    objects[catalog - 1] = b"<< /Type /Catalog /Pages %d 0 R >>" % tree
    objects[tree - 1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (
        b" ".join(b"%d 0 R" % k for k in kids),
        len(kids),
    )

    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = {}
    for number in order:
        offsets[number] = len(out)
        out += b"%d 0 obj\n" % number + objects[number - 1] + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for number in range(1, len(objects) + 1):
        out += b"%010d 00000 n \n" % offsets[number]
    out += b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, catalog, xref)
    return bytes(out)


if __name__ == "__main__":
    import sys

    with open(sys.argv[1], "wb") as f:
        f.write(make_pdf(*(int(a) for a in sys.argv[2:])))
