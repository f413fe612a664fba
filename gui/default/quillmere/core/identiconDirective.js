angular.module('quillmere.core')
    .directive('identicon', ['$window', function ($window) {
        'use strict';
        var svgNS = 'http://www.w3.org/2000/svg';
        return {
            restrict: 'EA',
            scope: { value: '=' },
            link: function (scope, element) {
                var size = 5, rectSize = 100 / size;
                var svg = $window.document.createElementNS(svgNS, 'svg');
                svg.setAttribute('class', 'identicon');
                svg.setAttribute('viewBox', '0 0 100 100');
                element.append(svg);
                scope.$watch('value', function (value) {
                    while (svg.firstChild) svg.removeChild(svg.firstChild);
                    var cells = identiconCells(value);
                    for (var row = 0; row < size; row++) {
                        for (var col = 0; col < size; col++) {
                            if (!cells[row][col]) continue;
                            var rect = $window.document.createElementNS(svgNS, 'rect');
                            rect.setAttribute('x', col * rectSize + '%');
                            rect.setAttribute('y', row * rectSize + '%');
                            rect.setAttribute('width', rectSize + '%');
                            rect.setAttribute('height', rectSize + '%');
                            svg.appendChild(rect);
                        }
                    }
                });
            }
        };
    }]);
